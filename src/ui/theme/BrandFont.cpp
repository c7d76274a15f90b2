/*
 * Registers the bundled Inter and Material Icons files with Qt's font database the first time any
 * font is asked for, then builds QFont objects from the family names the database reported. Each
 * family name starts at a fixed default and is overwritten only when a file registers and yields
 * at least one family. A missing or unreadable resource therefore leaves the default name in place
 * plus a log line, and nothing fails.
 */
#include "ui/theme/BrandFont.h"

#include "core/Log.h"

#include <QFontDatabase>
#include <QStringList>
#include <mutex>

namespace {
QString loadedTextFamily = QStringLiteral("Inter");
QString loadedSymbolFamily = QStringLiteral("Material Icons");

void load(const QString& resource, QString& family)
{
    const int id = QFontDatabase::addApplicationFont(resource);
    const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
    if (families.isEmpty()) {
        Log::line(QStringLiteral("[KIV] bundled font missing: ") + resource);
        return;
    }
    // All three Inter files write the same variable, so the last one that registers decides the
    // name.
    family = families.first();
}
}  // namespace

void BrandFont::ensureLoaded()
{
    static std::once_flag once;
    // call_once also makes concurrent first callers wait until registration has finished, so no
    // caller reads a family name while it is being written.
    std::call_once(once, [] {
        for (const char* file : {"Inter-Regular.otf", "Inter-Medium.otf", "Inter-SemiBold.otf"})
            load(QStringLiteral(":/kiv/fonts/") + QLatin1String(file), loadedTextFamily);
        load(QStringLiteral(":/kiv/fonts/MaterialIcons-Regular.ttf"), loadedSymbolFamily);
    });
}

QString BrandFont::textFamily()
{
    ensureLoaded();
    return loadedTextFamily;
}

QString BrandFont::symbolFamily()
{
    ensureLoaded();
    return loadedSymbolFamily;
}

QFont BrandFont::text(double pixelSize, QFont::Weight weight)
{
    QFont font(textFamily());
    // Rounded to whole pixels and kept at 1 or more, since Qt ignores a pixel size of zero or
    // less: 0.4 becomes 1, 11.6 becomes 12.
    font.setPixelSize(qMax(1, qRound(pixelSize)));
    font.setWeight(weight);
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

QFont BrandFont::symbol(double pixelSize)
{
    QFont font(symbolFamily());
    font.setPixelSize(qMax(1, qRound(pixelSize)));
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

QFont BrandFont::headline() { return text(15, QFont::DemiBold); }
QFont BrandFont::callout() { return text(12); }
QFont BrandFont::caption() { return text(11); }
