#include "core/Log.h"

#include <QApplication>
#include <cstdio>

int main(int argc, char* argv[])
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kiv"));
    QApplication::setOrganizationName(QStringLiteral("Kiv"));
    QApplication::setQuitOnLastWindowClosed(false);
    Log::line(QStringLiteral("[KIV] Kiv %1 starting").arg(QStringLiteral(KIV_VERSION)));
    return app.exec();
}
