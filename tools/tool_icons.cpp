// Writes the application icon into a hicolor icon tree, as the build installs it:
//   kiv-icons OUTPUT-FOLDER   ->  OUTPUT-FOLDER/hicolor/{scalable,NxN}/apps/<application id>.{svg,png}
#include "core/Installation.h"
#include "ui/theme/AppIcon.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <cstdio>

namespace {
bool write(const QString& path, const QByteArray& bytes)
{
    // QSaveFile writes into a temporary file and only replaces the file at path on commit(), so a
    // failed or short write leaves any icon already there untouched.
    QSaveFile file(path);
    // The parent folder is made first, and the checks run in order and stop at the first failure;
    // a write that returns fewer bytes than the buffer holds counts as a failure too.
    if (!QDir().mkpath(QFileInfo(path).path()) || !file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()
        || !file.commit()) {
        std::fprintf(stderr, "kiv-icons: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}
}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "Usage: kiv-icons OUTPUT-FOLDER\n");
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/hicolor");
    const QString name = QLatin1String(Installation::applicationId);
    if (!write(QStringLiteral("%1/scalable/apps/%2.svg").arg(root, name), AppIcon::svg(128).toUtf8()))
        return 1;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!AppIcon::image(size).save(&buffer, "PNG"))
            return 1;
        // arg(root) fills %1, arg(size) fills both %2 markers and arg(name) fills %3, so size 48
        // gives <root>/48x48/apps/<id>.png.
        if (!write(QStringLiteral("%1/%2x%2/apps/%3.png").arg(root).arg(size).arg(name), png))
            return 1;
    }
    return 0;
}
