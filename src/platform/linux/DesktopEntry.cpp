#include "platform/linux/DesktopEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QSet>
#include <QStandardPaths>

namespace {

QString unescape(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out.append(c);
            continue;
        }
        const QChar next = value.at(++i);
        switch (next.unicode()) {
        case 's': out.append(QLatin1Char(' ')); break;
        case 'n': out.append(QLatin1Char('\n')); break;
        case 't': out.append(QLatin1Char('\t')); break;
        case 'r': out.append(QLatin1Char('\r')); break;
        default: out.append(next); break;
        }
    }
    return out;
}

// "de_DE" gives {"de_DE", "de"}, most specific first.
QStringList localeKeys()
{
    const QString locale = QLocale().name();  // "de_DE"
    QStringList keys;
    keys << locale;
    const qsizetype underscore = locale.indexOf(QLatin1Char('_'));
    if (underscore > 0)
        keys << locale.left(underscore);
    return keys;
}

}  // namespace

std::optional<DesktopEntry> DesktopEntry::load(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;

    QHash<QString, QString> values;
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup)
            continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0)
            continue;
        const QString key = line.left(equals).trimmed();
        if (!values.contains(key))
            values.insert(key, unescape(line.mid(equals + 1).trimmed()));
    }

    if (values.value(QStringLiteral("Type")) != QLatin1String("Application"))
        return std::nullopt;
    if (values.value(QStringLiteral("Hidden")) == QLatin1String("true"))
        return std::nullopt;

    DesktopEntry entry;
    entry.id = QFileInfo(path).completeBaseName();
    for (const QString& locale : localeKeys()) {
        const QString localized = values.value(QStringLiteral("Name[%1]").arg(locale));
        if (!localized.isEmpty()) {
            entry.name = localized;
            break;
        }
    }
    if (entry.name.isEmpty())
        entry.name = values.value(QStringLiteral("Name"));
    entry.startupWMClass = values.value(QStringLiteral("StartupWMClass"));
    entry.categories = values.value(QStringLiteral("Categories")).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    return entry;
}

std::optional<DesktopEntry> DesktopEntry::find(const QStringList& idCandidates, const QString& windowClass)
{
    QStringList ids;
    for (const QString& candidate : idCandidates) {
        if (candidate.isEmpty())
            continue;
        // A desktop id never holds a path separator; anything else could reach outside the folders.
        if (candidate.contains(QLatin1Char('/')) || candidate.startsWith(QLatin1Char('.')))
            continue;
        for (const QString& id : {candidate, candidate.toLower()})
            if (!ids.contains(id))
                ids.append(id);
    }
    for (const QString& id : ids) {
        const QString path =
            QStandardPaths::locate(QStandardPaths::ApplicationsLocation, id + QStringLiteral(".desktop"));
        if (path.isEmpty())
            continue;
        if (std::optional<DesktopEntry> entry = load(path))
            return entry;
    }

    if (windowClass.isEmpty())
        return std::nullopt;
    // Files found earlier take precedence over files of the same name in later folders.
    QSet<QString> seen;
    for (const QString& folder : QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation)) {
        const QFileInfoList files =
            QDir(folder).entryInfoList({QStringLiteral("*.desktop")}, QDir::Files | QDir::Readable, QDir::Name);
        for (const QFileInfo& info : files) {
            if (seen.contains(info.fileName()))
                continue;
            seen.insert(info.fileName());
            std::optional<DesktopEntry> entry = load(info.filePath());
            if (entry && entry->startupWMClass.compare(windowClass, Qt::CaseInsensitive) == 0)
                return entry;
        }
    }
    return std::nullopt;
}

DesktopEntry::Identity DesktopEntry::identify(const QStringList& idCandidates, const QString& windowClass,
                                              const QString& fallback)
{
    Identity identity;
    if (const std::optional<DesktopEntry> entry = find(idCandidates, windowClass)) {
        identity.bundleIdentifier = entry->id;
        if (!entry->name.isEmpty())
            identity.localizedName = entry->name;
    }
    if (!identity.bundleIdentifier && !fallback.isEmpty())
        identity.bundleIdentifier = fallback;
    if (!identity.localizedName && !fallback.isEmpty())
        identity.localizedName = fallback;
    return identity;
}
