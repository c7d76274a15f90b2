#include "platform/linux/X11DisplayLoss.h"

#include "core/Log.h"

#include <QGuiApplication>
#include <QString>
#include <cstdio>
#include <cstdlib>

#include <X11/Xlib.h>

namespace {
QtMessageHandler previousHandler = nullptr;

void onMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (previousHandler)
        previousHandler(type, context, message);
    // Qt calls exit(1) right after this warning.
    if (type == QtWarningMsg && X11DisplayLoss::isLossMessage(message))
        X11DisplayLoss::end();
}

void onXlibLoss(Display*, void*) { X11DisplayLoss::end(); }

// Xlib's own handler for a broken display exits there and then, before any display's exit
// handler could run; it is one for the whole process.
int onXlibIoError(Display*)
{
    X11DisplayLoss::end();
}
}  // namespace

bool X11DisplayLoss::isLossMessage(const QString& message)
{
    return message.startsWith(QLatin1String("The X11 connection broke"));
}

void X11DisplayLoss::install()
{
    previousHandler = qInstallMessageHandler(onMessage);
    if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
        watch(x11->display());
}

void X11DisplayLoss::watch(Display* display)
{
    if (!display)
        return;
    XSetIOErrorHandler(onXlibIoError);
    XSetIOErrorExitHandler(display, onXlibLoss, nullptr);
}

void X11DisplayLoss::end()
{
    Log::line(QStringLiteral("[KIV] the X display went away; Kiv ends"));
    std::fflush(nullptr);
    std::_Exit(1);
}
