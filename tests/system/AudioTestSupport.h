#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QThread>

#include <cmath>
#include <functional>
#include <vector>

namespace AudioTest {

// Runs the event loop until the condition holds; false when it never did within the limit.
inline bool waitUntil(const std::function<bool()>& condition, int limitMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

inline std::vector<float> sine(double frequency, double seconds, float amplitude, double rate = 16000)
{
    std::vector<float> out(std::size_t(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = amplitude * float(std::sin(2 * M_PI * frequency * double(i) / rate));
    return out;
}

inline std::vector<float> zeros(double seconds, double rate = 16000)
{
    return std::vector<float>(std::size_t(seconds * rate), 0.0f);
}

inline std::vector<float> join(std::initializer_list<std::vector<float>> parts)
{
    std::vector<float> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Rising zero crossings per second, a plain frequency estimate.
inline double frequencyOf(const std::vector<float>& samples, double rate)
{
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        if (samples[i - 1] < 0 && samples[i] >= 0)
            ++crossings;
    return crossings / (double(samples.size()) / rate);
}

// The fields of a "[KIV-AUDIO] stopRecording ..." line, by name.
inline QMap<QString, QString> stopLineFields(const QStringList& lines)
{
    QMap<QString, QString> fields;
    for (const QString& line : lines) {
        if (!line.startsWith(QStringLiteral("[KIV-AUDIO] stopRecording ")))
            continue;
        fields.clear();
        const QStringList words = line.mid(QStringLiteral("[KIV-AUDIO] stopRecording ").size()).split(u' ');
        for (const QString& word : words) {
            const qsizetype eq = word.indexOf(u'=');
            if (eq > 0)
                fields.insert(word.left(eq), word.mid(eq + 1));
        }
    }
    return fields;
}

}  // namespace AudioTest
