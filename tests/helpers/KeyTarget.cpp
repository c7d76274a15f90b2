// A window with one text field for the key tests: it takes the keyboard focus, prints "READY" once
// it has it, then "TEXT <text>" whenever the text changes. With --clipboard it first puts that
// text on the clipboard, and again at the first change of the field: a Wayland client may take the
// clipboard only with the serial of an input event it received.
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QTimer>
#include <QWindow>
#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qsizetype clip = args.indexOf(QStringLiteral("--clipboard"));
    if (clip >= 0 && clip + 1 < args.size())
        QGuiApplication::clipboard()->setText(args.at(clip + 1));

    QLineEdit edit;
    edit.setWindowTitle(QStringLiteral("kiv key target"));
    edit.setGeometry(0, 0, 400, 60);
    bool clipboardRetaken = false;
    QObject::connect(&edit, &QLineEdit::textChanged, [&](const QString& text) {
        if (!clipboardRetaken && clip >= 0 && clip + 1 < args.size()
            && QGuiApplication::platformName() == QLatin1String("wayland"))
            QGuiApplication::clipboard()->setText(args.at(clip + 1));
        clipboardRetaken = true;
        std::printf("TEXT %s\n", text.toUtf8().constData());
        std::fflush(stdout);
    });
    edit.show();

    QTimer focus;
    bool ready = false;
    QObject::connect(&focus, &QTimer::timeout, [&] {
        if (QGuiApplication::focusWindow() == edit.windowHandle() && edit.hasFocus()) {
            if (!ready) {
                ready = true;
                std::printf("READY\n");
                std::fflush(stdout);
            }
            return;
        }
        edit.activateWindow();
        edit.setFocus();
    });
    focus.start(50);
    return app.exec();
}
