/*
 * Writes log lines one at a time under one mutex. A line goes to a test sink when one is set,
 * otherwise as UTF-8 to standard output or standard error, flushed after each line. Also escapes
 * control characters for log text and gives numbers their shortest round-trip text.
 */
#include "core/Log.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

namespace {
std::mutex& logMutex()
{
    static std::mutex m;
    return m;
}
std::function<void(const QString&)>& sink()
{
    static std::function<void(const QString&)> s;
    return s;
}
bool& toStandardError()
{
    static bool e = false;
    return e;
}
}  // namespace

void Log::line(const QString& text)
{
    std::lock_guard lock(logMutex());
    // The sink runs with the mutex held, so a sink must not call back into Log.
    if (sink()) {
        sink()(text);
        return;
    }
    const QByteArray utf8 = text.toUtf8() + '\n';
    FILE* stream = toStandardError() ? stderr : stdout;
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stream);
    // Flushing each line makes it reach a pipe or file at once rather than sit in the stdio
    // buffer.
    std::fflush(stream);
}

QString Log::escaped(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const QChar::Category category = c.category();
        if (c == QLatin1Char('\\'))
            out += QLatin1String("\\\\");
        else if (category == QChar::Other_Control && c.unicode() < 0x100)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else if (category == QChar::Other_Control || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph)
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

void Log::setStandardError(bool e)
{
    std::lock_guard lock(logMutex());
    toStandardError() = e;
}

namespace {
template<typename Float>
QString shortestText(Float value)
{
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    char buffer[64];
    // Without a precision, to_chars gives the shortest text that reads back to the same value. For
    // example, 2.0 gives "2", and the code then adds ".0" to make "2.0"; 1e20 gives "1e+20" and is
    // kept as it is.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    QString text = QString::fromLatin1(buffer, static_cast<int>(result.ptr - buffer));
    if (!text.contains(u'.') && !text.contains(u'e'))
        text += QStringLiteral(".0");
    return text;
}
}  // namespace

QString Log::number(double value) { return shortestText(value); }

QString Log::floatNumber(float value) { return shortestText(value); }

std::function<void(const QString&)> Log::setSinkForTesting(std::function<void(const QString&)> s)
{
    std::lock_guard lock(logMutex());
    // Returns the sink it replaces, so a test can put it back.
    return std::exchange(sink(), std::move(s));
}
