// A window with a line edit, a password field and a text area, for the accessibility tests to read
// from another process. It takes commands on standard input, one per line, and answers "ok":
//   focus <field>            field: line, password, area
//   text <field> <text>      replaces the text (\n and \uXXXX escapes)
//   caret <field> <offset>   moves the caret (UTF-16 offset)
//   title <text>             the window title
//   pid                      prints the process id
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTextCursor>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {
QString unescape(const QString& text)
{
    QString out;
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] == u'\\' && i + 1 < text.size()) {
            const QChar next = text[i + 1];
            if (next == u'n') {
                out += u'\n';
                ++i;
                continue;
            }
            if (next == u'u' && i + 5 < text.size()) {
                out += QChar(static_cast<char16_t>(text.mid(i + 2, 4).toUShort(nullptr, 16)));
                i += 5;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

void answer(const QByteArray& line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Field window"));
    auto* layout = new QVBoxLayout(&window);
    auto* line = new QLineEdit;
    line->setPlaceholderText(QStringLiteral("Subject"));
    line->setAccessibleName(QStringLiteral("Subject line"));
    auto* password = new QLineEdit;
    password->setEchoMode(QLineEdit::Password);
    password->setAccessibleName(QStringLiteral("Password"));
    auto* area = new QPlainTextEdit;
    area->setAccessibleDescription(QStringLiteral("Notes"));
    area->setAccessibleName(QStringLiteral("Body"));
    layout->addWidget(line);
    layout->addWidget(password);
    layout->addWidget(area);
    window.resize(400, 300);
    window.show();
    window.activateWindow();
    line->setFocus();

    const auto field = [&](const QString& name) -> QWidget* {
        if (name == u"line")
            return line;
        if (name == u"password")
            return password;
        if (name == u"area")
            return area;
        return nullptr;
    };

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        // One command at a time: the tests wait for each answer before they send the next.
        std::string text;
        if (!std::getline(std::cin, text)) {
            QCoreApplication::quit();
            return;
        }
        const QString command = QString::fromStdString(text);
        const QString verb = command.section(u' ', 0, 0);
        const QString target = command.section(u' ', 1, 1);
        const QString rest = unescape(command.section(u' ', 2));
        QWidget* widget = field(target);
        if (verb == u"focus" && widget) {
            widget->setFocus();
        } else if (verb == u"text" && widget) {
            if (auto* edit = qobject_cast<QLineEdit*>(widget))
                edit->setText(rest);
            else
                area->setPlainText(rest);
        } else if (verb == u"caret" && widget) {
            if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
                edit->setCursorPosition(rest.toInt());
            } else {
                QTextCursor cursor = area->textCursor();
                cursor.setPosition(rest.toInt());
                area->setTextCursor(cursor);
            }
        } else if (verb == u"title") {
            window.setWindowTitle(unescape(command.section(u' ', 1)));
        } else if (verb == u"pid") {
            answer(QByteArray::number(static_cast<qint64>(getpid())));
            return;
        } else {
            answer("error");
            return;
        }
        answer("ok");
    });
    answer("ready");
    return app.exec();
}
