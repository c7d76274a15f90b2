#include "app/KeyRouteGuidance.h"

#include <QStringList>

namespace KeyRouteGuidance {

Desktop desktopFrom(const QString& currentDesktop)
{
    for (const QString& name : currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (name.compare(QLatin1String("GNOME"), Qt::CaseInsensitive) == 0)
            return Desktop::gnome;
        if (name.compare(QLatin1String("KDE"), Qt::CaseInsensitive) == 0)
            return Desktop::kde;
    }
    return Desktop::other;
}

std::optional<Text> forRoute(KeyWatch watch, Desktop desktop)
{
    switch (watch) {
    case KeyWatch::whole:
    case KeyWatch::shortcut:
        return std::nullopt;
    case KeyWatch::inputDevices:
        return Text{QStringLiteral("Right Ctrl through the keyboard devices"),
            QStringLiteral("Kiv reads your keyboards directly, as you chose. Hold Right Ctrl to dictate; Shift and "
                           "Escape work as usual. A custom hotkey also reaches the app you're typing in."),
            QString()};
    case KeyWatch::none:
        break;
    }
    QString where;
    switch (desktop) {
    case Desktop::gnome:
        where = QStringLiteral("In Settings › Keyboard › View and Customize Shortcuts › Custom Shortcuts, add the "
                               "command \"kiv --toggle\" with a key such as Super+D.");
        break;
    case Desktop::kde:
        where = QStringLiteral("In System Settings › Keyboard › Shortcuts, choose Add New › Command or Script, "
                               "enter \"kiv --toggle\" and give it a key such as Meta+D.");
        break;
    case Desktop::other:
        where = QStringLiteral("In your desktop's keyboard-shortcut settings, bind the command \"kiv --toggle\" "
                               "to a key.");
        break;
    }
    return Text{QStringLiteral("Bind a shortcut to dictate"),
        QStringLiteral("This Wayland desktop lets no app see the Right Ctrl key. ") + where
            + QStringLiteral(" Press it once to dictate, again to insert the text. Shift and Escape don't reach Kiv "
                             "this way."),
        QStringLiteral("Or let Kiv read your keyboards and hold Right Ctrl as usual: \"Read the keyboard devices\" "
                       "in Kiv's General settings (your user must be in the input group).")};
}

QString practicePlaceholder(KeyWatch watch, const QString& keyName)
{
    if (watch == KeyWatch::none)
        return QStringLiteral("Press your kiv --toggle shortcut + speak…");
    return QStringLiteral("Hold %1 + speak your message…").arg(keyName);
}

}  // namespace KeyRouteGuidance
