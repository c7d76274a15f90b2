#include "core/Log.h"
#include "lm/LocalLanguageModel.h"
#include "platform/AudioDevices.h"
#include "platform/AudioInput.h"
#include "platform/FrontmostApplication.h"
#include "platform/SoundOutput.h"
#include "platform/SystemInfo.h"
#include "platform/linux/LinuxSystemInfo.h"
#include "platform/linux/PulseAudioDevices.h"
#include "platform/linux/PulseAudioInput.h"
#include "platform/linux/QtSoundOutput.h"
#include "platform/linux/X11FrontmostApplication.h"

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
    // Our own language-model runtime; it reports by itself whether this processor can run it.
    LanguageModelFactory::setShared(std::make_shared<LocalLanguageModelFactory>());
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
    return app.exec();
}
