#pragma once

#include "speech/TranscriptionEngine.h"

#include <QList>
#include <deque>
#include <stdexcept>

// A scripted engine standing in for the platform analyzer in the service's tests.
class FakeTranscriptionEngine : public TranscriptionEngine {
public:
    // ensureLoaded() fails with this description when set.
    std::optional<QString> loadFailure;
    // transcribe() answers in order; none once they run out.
    std::deque<std::optional<STTResult>> answers;

    QStringList loadedModels;
    QList<QStringList> hintsSeen;

    QCoro::Task<> ensureLoaded(QString model) override
    {
        loadedModels.append(model);
        if (loadFailure)
            throw std::runtime_error(loadFailure->toStdString());
        co_return;
    }

    QCoro::Task<std::optional<STTResult>> transcribe(std::vector<float>, QStringList hints, CancelToken) override
    {
        hintsSeen.append(hints);
        if (answers.empty())
            co_return std::nullopt;
        std::optional<STTResult> answer = answers.front();
        answers.pop_front();
        co_return answer;
    }
};
