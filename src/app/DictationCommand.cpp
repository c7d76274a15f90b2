/*
 * Turns dictation commands and their answers into the newline-ended text lines of the
 * single-instance socket, and back again. Both directions go through two fixed tables that pair
 * each enum value with its word, so sender and receiver spell every command and answer the same
 * way. The command-line option is built from the same command words.
 */
#include "app/DictationCommand.h"

#include <array>
#include <utility>

namespace {
using Kind = DictationCommandAnswer::Kind;

constexpr std::array<std::pair<DictationCommand, const char*>, 3> commandWords{{
    {DictationCommand::toggle, "toggle"},
    {DictationCommand::start, "start"},
    {DictationCommand::stop, "stop"},
}};
constexpr std::array<std::pair<Kind, const char*>, 9> answerWords{{
    {Kind::started, "started"},
    {Kind::stopped, "stopped"},
    {Kind::stoppedTyped, "stopped-typed"},
    {Kind::stoppedToCard, "stopped-to-card"},
    {Kind::stoppedNothing, "stopped-nothing"},
    {Kind::alreadyListening, "already-listening"},
    {Kind::notListening, "not-listening"},
    {Kind::failed, "failed"},
    {Kind::unavailable, "unavailable"},
}};
}  // namespace

QByteArray DictationCommandWire::request(DictationCommand command)
{
    // A command missing from the table yields an empty array rather than a line.
    for (const auto& [value, word] : commandWords)
        if (value == command)
            return QByteArray(word) + '\n';
    return {};
}

std::optional<DictationCommand> DictationCommandWire::parseRequest(const QByteArray& line)
{
    // The match is exact, newline included: "toggle" followed by a newline gives toggle, while
    // "toggle" alone, or with a carriage return before the newline, gives none.
    for (const auto& [value, word] : commandWords)
        if (line == QByteArray(word) + '\n')
            return value;
    return std::nullopt;
}

QByteArray DictationCommandWire::answer(const DictationCommandAnswer& answer)
{
    QByteArray line;
    for (const auto& [value, word] : answerWords)
        if (value == answer.kind)
            line = word;
    // The message stays on its one line whatever it holds.
    QString message = answer.message;
    // Example: kind failed with a two-line message "no mic" and "ready" becomes the line "failed
    // no mic ready"; an empty message leaves just "failed".
    message.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    if (!message.isEmpty())
        line += ' ' + message.toUtf8();
    return line + '\n';
}

std::optional<DictationCommandAnswer> DictationCommandWire::parseAnswer(const QByteArray& line)
{
    if (!line.endsWith('\n'))
        return std::nullopt;
    const QByteArray body = line.chopped(1);
    // Only the first space splits: "stopped-nothing heard nothing" gives kind stoppedNothing and
    // message "heard nothing"; with no space the message stays empty, which matches what answer()
    // writes for an empty message.
    const qsizetype space = body.indexOf(' ');
    const QByteArray word = space < 0 ? body : body.left(space);
    for (const auto& [value, known] : answerWords) {
        if (word != known)
            continue;
        DictationCommandAnswer parsed;
        parsed.kind = value;
        if (space >= 0)
            parsed.message = QString::fromUtf8(body.mid(space + 1));
        return parsed;
    }
    return std::nullopt;
}

QString DictationCommandWire::option(DictationCommand command)
{
    // Drops the newline from the request line, so toggle gives "--toggle".
    return QStringLiteral("--") + QString::fromLatin1(request(command).chopped(1));
}

std::optional<DictationCommand> DictationCommandWire::fromOption(const QString& argument)
{
    // Case-sensitive and whole-argument: "--Toggle" or "--toggle=1" give none.
    for (const auto& [value, word] : commandWords)
        if (argument == QStringLiteral("--") + QLatin1String(word))
            return value;
    return std::nullopt;
}

QString DictationCommandWire::describe(const DictationCommandAnswer& answer)
{
    switch (answer.kind) {
    case Kind::started:
        return QStringLiteral("Kiv is listening.");
    case Kind::stopped:
        return QStringLiteral("Kiv stopped listening; it is still working on what it heard.");
    case Kind::stoppedTyped:
        return QStringLiteral("Kiv stopped listening; the text was typed into the focused field.");
    case Kind::stoppedToCard:
        return QStringLiteral("Kiv stopped listening; its card offers the text to copy.");
    case Kind::stoppedNothing:
        return answer.message.isEmpty() ? QStringLiteral("Kiv stopped listening; it heard nothing to insert.")
                                        : QStringLiteral("Kiv stopped listening; nothing was inserted: ") + answer.message;
    case Kind::alreadyListening:
        return QStringLiteral("Kiv is already listening.");
    case Kind::notListening:
        return QStringLiteral("Kiv is not listening; nothing to stop.");
    case Kind::failed:
        return answer.message.isEmpty() ? QStringLiteral("Kiv could not start listening.")
                                        : QStringLiteral("Kiv could not start listening: ") + answer.message;
    // A non-empty message replaces the whole sentence and only gains a final period.
    case Kind::unavailable:
        // Said alike to a start and a stop: neither was tried.
        return answer.message.isEmpty() ? QStringLiteral("Kiv cannot take commands right now.")
                                        : answer.message + QLatin1Char('.');
    }
    return {};
}
