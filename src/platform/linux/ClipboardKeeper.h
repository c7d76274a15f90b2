#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <chrono>
#include <optional>
#include <utility>
#include <sys/types.h>

// Keeps the user's clipboard served after Kiv has ended, as command-line clipboard tools do: a
// process of its own (our own program, started with a fixed argument list) owns the clipboard with
// the contents it was given and ends as soon as another application takes the clipboard, or the
// desktop's display goes. It holds nothing of Kiv's but those contents.
namespace ClipboardKeeper {

enum class Display { wayland, x11 };
using Formats = QList<std::pair<QString, QByteArray>>;

// The option our program runs a keeper under; not for users.
QString option(Display display);
std::optional<Display> fromOption(const char* argument);

// Starts a keeper with these formats and waits until they are the clipboard, at most `wait`.
// The keeper's process id; nullopt when it could not take the clipboard in time.
std::optional<pid_t> start(Display display, const Formats& formats,
    std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

// start() for Kiv's end, saying in the log what became of the clipboard.
void handOn(Display display, const Formats& formats, std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

// The keeper itself: reads its formats from standard input, takes the clipboard, says so on
// standard output, and serves until it has lost the clipboard. Its exit status.
int run(int& argc, char* argv[], Display display);

// The contents as they travel to a keeper; nullopt for anything else.
QByteArray encode(const Formats& formats);
std::optional<Formats> decode(const QByteArray& bytes);

}  // namespace ClipboardKeeper
