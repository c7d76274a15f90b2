#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// What `kiv --toggle`, `kiv --start` and `kiv --stop` ask of the running Kiv, and its answer. They
// stand in for holding the dictation key where the desktop lets no application watch keys: the
// user binds the command to a shortcut of the desktop's own, pressed once to start and again to
// insert the text.
enum class DictationCommand { toggle, start, stop };

struct DictationCommandAnswer {
    enum class Kind {
        started,           // listening now
        stopped,           // the dictation ended; what became of it was not known in time
        stoppedTyped,      // the dictation ended; its text was typed into the focused field
        stoppedToCard,     // the dictation ended; its card offers the text to copy
        stoppedNothing,    // the dictation ended with nothing to insert; `message` says why when the card did
        alreadyListening,  // --start while listening: nothing changed
        notListening,      // --stop with no dictation going on: nothing changed
        failed,            // a dictation could not start; the card says why, and so does `message`
        unavailable,       // Kiv takes no commands yet (still starting) or any more (ending); `message` says which
    };
    Kind kind = Kind::failed;
    QString message;

    bool operator==(const DictationCommandAnswer&) const = default;
};

// The lines carried by the single-instance socket: one request line, one answer line.
namespace DictationCommandWire {
QByteArray request(DictationCommand command);
std::optional<DictationCommand> parseRequest(const QByteArray& line);
QByteArray answer(const DictationCommandAnswer& answer);
std::optional<DictationCommandAnswer> parseAnswer(const QByteArray& line);
// The option of the command line that sends it ("--toggle").
QString option(DictationCommand command);
std::optional<DictationCommand> fromOption(const QString& argument);
// What the command line prints for an answer (on standard output, or standard error when failed
// or unavailable).
QString describe(const DictationCommandAnswer& answer);
}  // namespace DictationCommandWire
