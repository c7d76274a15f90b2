// A window with one text field for the key tests: it takes the keyboard focus, prints "READY" once
// it has it, then "TEXT <text>" whenever the text changes. With --clipboard it first puts that
// text on the clipboard, and again at the first change of the field: a Wayland client may take the
// clipboard only with the serial of an input event it received. With --late-clipboard MS it makes
// that text only when asked for it, MS later each time: an owner slow to begin.
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <cstdio>

namespace {
class LateText : public QMimeData {
public:
    LateText(const QString& text, int lateMs)
        : m_lateMs(lateMs)
    {
        setText(text);
    }

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override
    {
        QThread::msleep(ulong(m_lateMs));
        return QMimeData::retrieveData(mimeType, type);
    }

private:
    int m_lateMs;
};
}  // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qsizetype clip = args.indexOf(QStringLiteral("--clipboard"));
    const qsizetype late = args.indexOf(QStringLiteral("--late-clipboard"));
    const int lateMs = late >= 0 ? args.value(late + 1).toInt() : 0;
    const auto copy = [&] {
        if (lateMs > 0)
            QGuiApplication::clipboard()->setMimeData(new LateText(args.at(clip + 1), lateMs));
        else
            QGuiApplication::clipboard()->setText(args.at(clip + 1));
    };
    if (clip >= 0 && clip + 1 < args.size())
        copy();

    QLineEdit edit;
    edit.setWindowTitle(QStringLiteral("kiv key target"));
    edit.setGeometry(0, 0, 400, 60);
    bool clipboardRetaken = false;
    QObject::connect(&edit, &QLineEdit::textChanged, [&](const QString& text) {
        if (!clipboardRetaken && clip >= 0 && clip + 1 < args.size()
            && QGuiApplication::platformName() == QLatin1String("wayland"))
            copy();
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
