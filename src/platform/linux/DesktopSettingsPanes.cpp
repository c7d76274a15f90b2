#include "platform/linux/DesktopSettingsPanes.h"

#include "core/Log.h"

#include <QProcess>

DesktopSettingsPanes::DesktopSettingsPanes(QString currentDesktop, Launcher launcher)
    : m_desktop(std::move(currentDesktop))
    , m_launcher(std::move(launcher))
{
    if (!m_launcher)
        m_launcher = [](const QString& program, const QStringList& arguments) {
            return QProcess::startDetached(program, arguments);
        };
}

QStringList DesktopSettingsPanes::command(const QString& currentDesktop, Pane pane)
{
    const QStringList desktops = currentDesktop.toLower().split(QLatin1Char(':'), Qt::SkipEmptyParts);
    auto has = [&](const char* name) { return desktops.contains(QLatin1String(name)); };
    if (has("gnome") || has("unity") || has("budgie")) {
        return {QStringLiteral("gnome-control-center"),
            pane == Pane::sound ? QStringLiteral("sound") : QStringLiteral("microphone")};
    }
    if (has("kde"))
        return {QStringLiteral("systemsettings"), QStringLiteral("kcm_pulseaudio")};
    return {};
}

void DesktopSettingsPanes::open(Pane pane)
{
    QStringList cmd = command(m_desktop, pane);
    if (cmd.isEmpty()) {
        Log::line(QStringLiteral("[KIV] no settings application known for desktop \"%1\"").arg(m_desktop));
        return;
    }
    const QString program = cmd.takeFirst();
    if (!m_launcher(program, cmd))
        Log::line(QStringLiteral("[KIV] could not start ") + program);
}
