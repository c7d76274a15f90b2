// A window with a text field and a password field that dictations are pasted into, run as a
// separate process. Commands on standard input, one per line; each is answered with one line:
//   focus <field>     field: line, password, digits (takes digits only: a paste of words does
//                     not arrive); answers "ok"
//   read <field>      the field's text, UTF-8 in hex
//   clip              puts a text and a PNG image on the clipboard; answers "ok"
//   clipread          what the clipboard offers now: "<text hex> <png hex>" ("-" for a missing format)
//   quit
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <unistd.h>

namespace {
void answer(const QByteArray& line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QByteArray hexOrDash(const QByteArray& data) { return data.isEmpty() ? QByteArray("-") : data.toHex(); }
}  // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Dictation target"));
    auto* layout = new QVBoxLayout(&window);
    auto* line = new QLineEdit;
    line->setAccessibleName(QStringLiteral("Message"));
    auto* password = new QLineEdit;
    password->setEchoMode(QLineEdit::Password);
    password->setAccessibleName(QStringLiteral("Password"));
    auto* digits = new QLineEdit;
    digits->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), digits));
    digits->setAccessibleName(QStringLiteral("Digits"));
    layout->addWidget(line);
    layout->addWidget(password);
    layout->addWidget(digits);
    window.resize(420, 120);
    window.show();
    window.activateWindow();
    answer("ready");

    // Without a window manager the X input focus has to be asked for until it is granted.
    QLineEdit* wanted = nullptr;
    QTimer focusing;
    QObject::connect(&focusing, &QTimer::timeout, [&] {
        if (QGuiApplication::focusWindow() == window.windowHandle() && wanted->hasFocus()) {
            focusing.stop();
            answer("ok");
            return;
        }
        window.activateWindow();
        wanted->setFocus(Qt::OtherFocusReason);
    });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, int(count));
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray command = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            QLineEdit* field = command.endsWith("password") ? password : command.endsWith("digits") ? digits : line;
            if (command.startsWith("focus ")) {
                wanted = field;
                focusing.start(50);
            } else if (command.startsWith("read ")) {
                answer(hexOrDash(field->text().toUtf8()));
            } else if (command == "clip") {
                auto* mime = new QMimeData;
                mime->setText(QStringLiteral("copied earlier"));
                mime->setData(QStringLiteral("image/png"), QByteArray::fromHex("89504e470d0a1a0a0001020300ff"));
                QGuiApplication::clipboard()->setMimeData(mime);
                answer("ok");
            } else if (command == "clipread") {
                const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
                answer(mime ? hexOrDash(mime->text().toUtf8()) + ' ' + hexOrDash(mime->data(QStringLiteral("image/png")))
                            : QByteArray("- -"));
            } else if (command == "quit") {
                answer("ok");
                app.quit();
            } else {
                answer("?");
            }
        }
    });
    return app.exec();
}
