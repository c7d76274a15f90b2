/*
 * Maps each sound theme to its stored name and each cue to a file: a bundled AIFF resource for
 * bubble, a freedesktop theme sound for beep and warm, nothing for none. selected() reads the
 * stored name from user defaults and falls back to bubble. For system sounds the cue's name is
 * translated through freedesktopNames() and looked up in the XDG data directories in order.
 */
#include "system/SoundTheme.h"

#include "core/Resources.h"
#include "core/UserDefaults.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

namespace {

// One file name per theme for a single cue.
struct CueFiles {
    const char* bubble;  // application resource, extension "aif"
    const char* beep;    // system sound
    const char* warm;    // system sound
};

CueFiles filesFor(SoundCue cue)
{
    switch (cue) {
    case SoundCue::startup:
        return {"activation", "Hero", "Submarine"};
    case SoundCue::activation:
        return {"listen-start", "Tink", "Pop"};
    case SoundCue::completion:
        return {"transcription-complete", "Glass", "Purr"};
    case SoundCue::noInput:
        return {"no-input", "Submarine", "Bottle"};
    }
    return {"", "", ""};
}

// Each named system sound is played from one file of the freedesktop sound theme, picked for a
// similar length and character.
const QHash<QString, QString>& freedesktopNames()
{
    static const QHash<QString, QString> names = {
        {QStringLiteral("Hero"), QStringLiteral("service-login")},
        {QStringLiteral("Tink"), QStringLiteral("audio-volume-change")},
        {QStringLiteral("Glass"), QStringLiteral("bell")},
        {QStringLiteral("Submarine"), QStringLiteral("message")},
        {QStringLiteral("Pop"), QStringLiteral("device-added")},
        {QStringLiteral("Purr"), QStringLiteral("complete")},
        {QStringLiteral("Bottle"), QStringLiteral("device-removed")},
    };
    return names;
}

}  // namespace

QString SoundTheme::rawValue() const
{
    switch (m_value) {
    case bubble:
        return QStringLiteral("bubble");
    case beep:
        return QStringLiteral("beep");
    case warm:
        // warm is stored as "hum"; a saved setting with any other string falls back to bubble in
        // selected().
        return QStringLiteral("hum");
    case none:
        return QStringLiteral("none");
    }
    return QStringLiteral("bubble");
}

std::optional<SoundTheme> SoundTheme::fromRawValue(const QString& raw)
{
    // Matching against rawValue() maps a string back to exactly the case that writes it; unknown
    // strings give nullopt.
    for (SoundTheme theme : allCases())
        if (theme.rawValue() == raw)
            return theme;
    return std::nullopt;
}

QList<SoundTheme> SoundTheme::allCases() { return {bubble, beep, warm, none}; }

SoundTheme SoundTheme::selected()
{
    const std::optional<QString> raw = UserDefaults::standard().stringValue(QStringLiteral("soundTheme"));
    // A missing key and an unrecognised value both give bubble.
    return raw ? fromRawValue(*raw).value_or(SoundTheme(bubble)) : SoundTheme(bubble);
}

std::optional<QString> SoundTheme::fileURL(SoundCue cue) const
{
    const CueFiles files = filesFor(cue);
    switch (m_value) {
    case none:
        return std::nullopt;
    case bubble: {
        const QString path = Resources::path(QStringLiteral("sounds/%1.aif").arg(QLatin1String(files.bubble)));
        // An empty resource path means no file, so the caller gets nullopt.
        return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
    }
    case beep:
        return systemSoundFile(QLatin1String(files.beep));
    case warm:
        return systemSoundFile(QLatin1String(files.warm));
    }
    return std::nullopt;
}

std::optional<QString> SoundTheme::systemSoundFile(const QString& name)
{
    const auto found = freedesktopNames().constFind(name);
    // A name outside the table has no system file.
    if (found == freedesktopNames().constEnd())
        return std::nullopt;
    // An unset or empty XDG_DATA_DIRS falls back to the XDG default list.
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dataDirs.isEmpty())
        dataDirs = QStringLiteral("/usr/local/share:/usr/share");
    // Directories are tried in list order and the first existing file wins, e.g. Tink resolves to
    // "/usr/share/sounds/freedesktop/stereo/audio-volume-change.oga" when only the default list
    // applies.
    for (const QString& dir : dataDirs.split(u':', Qt::SkipEmptyParts)) {
        if (!QDir::isAbsolutePath(dir))
            continue;  // relative entries are invalid in the XDG lists
        const QString path = dir + QStringLiteral("/sounds/freedesktop/stereo/") + *found + QStringLiteral(".oga");
        if (QFileInfo(path).isFile())
            return path;
    }
    return std::nullopt;
}
