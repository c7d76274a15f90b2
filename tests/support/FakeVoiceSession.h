#pragma once

#include "app/DisplayOnlySession.h"

#include <QStringList>
#include <qcoro/qcorosignal.h>

// A scripted session that also records the operations the views call.
class FakeVoiceSession : public DisplayOnlySession {
    Q_OBJECT
public:
    using DisplayOnlySession::DisplayOnlySession;

    void reset() override
    {
        ++resets;
        DisplayOnlySession::reset();
    }
    void cancelSession(const QString& reason) override
    {
        cancelReasons.append(reason);
        DisplayOnlySession::cancelSession(reason);
    }
    QCoro::Task<bool> copyPendingText() override
    {
        ++copies;
        if (copyPrompt())
            copiedTexts.append(copyPrompt()->text);
        if (copyAnsweredLater) {
            const bool copied = co_await qCoro(this, &FakeVoiceSession::copyAnswered);
            if (!copied)
                co_return false;
        }
        if (copyFails && copyPrompt()) {
            setCopyPrompt(CopyPrompt{copyPrompt()->text, CopyPrompt::Reason::notCopied});
            co_return false;
        }
        co_return co_await DisplayOnlySession::copyPendingText();
    }

    int resets = 0;
    int copies = 0;
    QStringList copiedTexts;
    QStringList cancelReasons;
    bool copyFails = false;  // Copy cannot reach the clipboard: the prompt stays, as the coordinator keeps it
    bool copyAnsweredLater = false;  // Copy is done only once copyAnswered says whether it was copied

signals:
    void copyAnswered(bool copied);
};
