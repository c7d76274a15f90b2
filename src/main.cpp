#include "core/Log.h"
#include "core/UserDefaults.h"
#include "platform/AudioDevices.h"
#include "platform/AudioInput.h"
#include "platform/DesktopAppearance.h"
#include "platform/FrontmostApplication.h"
#include "platform/SoundOutput.h"
#include "platform/SystemInfo.h"
#include "platform/SystemSettingsPanes.h"
#include "platform/WindowSurface.h"
#include "platform/linux/DesktopSettingsPanes.h"
#include "platform/linux/LinuxSystemInfo.h"
#include "platform/linux/PortalDesktopAppearance.h"
#include "platform/linux/PulseAudioDevices.h"
#include "platform/linux/PulseAudioInput.h"
#include "platform/linux/QtSoundOutput.h"
#include "platform/linux/X11FrontmostApplication.h"
#include "platform/linux/X11WindowSurface.h"
#include "ui/overlay/OverlayComponents.h"

#include <QApplication>
#include <cstdio>
#include <memory>

namespace {
// Each desktop facility gets its Linux implementation once, before anything reads it.
void installPlatform()
{
    SystemInfo::setShared(std::make_shared<LinuxSystemInfo>());
    auto frontmost = std::make_shared<X11FrontmostApplication>();
    if (frontmost->isConnected())
        FrontmostApplication::setShared(frontmost);
    AudioInput::setFactory([] { return std::make_unique<PulseAudioInput>(); });
    AudioDevices::setShared(std::make_shared<PulseAudioDevices>());
    SoundOutput::setShared(std::make_shared<QtSoundOutput>());
    DesktopAppearance::setShared(std::make_shared<PortalDesktopAppearance>());
    auto surface = std::make_shared<X11WindowSurface>();
    if (surface->isConnected())
        WindowSurface::setShared(surface);
    SystemSettingsPanes::setShared(std::make_shared<DesktopSettingsPanes>(qEnvironmentVariable("XDG_CURRENT_DESKTOP")));
}
}  // namespace

int main(int argc, char* argv[])
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kiv"));
    QApplication::setOrganizationName(QStringLiteral("Kiv"));
    QApplication::setQuitOnLastWindowClosed(false);
    Log::line(QStringLiteral("[KIV] Kiv %1 starting").arg(QStringLiteral(KIV_VERSION)));
    installPlatform();
    // The card's switches replace the retired display mode once, before any card is drawn.
    OverlayComponents::migrateIfNeeded(UserDefaults::standard());
    return app.exec();
}
