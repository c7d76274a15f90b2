#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// The parts of a freedesktop .desktop file that name an application.
struct DesktopEntry {
    QString id;              // file name without ".desktop"
    QString name;            // Name in the user's language, else Name; may be empty
    QString startupWMClass;  // the WM_CLASS its windows carry, when the file says
    QStringList categories;  // its Categories, in the file's order

    // Reads the [Desktop Entry] group of a file; none when unreadable, not an application entry
    // or marked Hidden.
    static std::optional<DesktopEntry> load(const QString& path);
    // The first installed entry whose id is one of the candidates (as written, then lower-cased),
    // else the first whose StartupWMClass equals windowClass (ignoring case). Searches the XDG
    // applications folders in their order of precedence.
    static std::optional<DesktopEntry> find(const QStringList& idCandidates, const QString& windowClass);

    // How a running application is named: its entry's id and name where find() gives one, else
    // the fallback (a window class, a program) for both; unknown when the fallback is empty.
    struct Identity {
        std::optional<QString> bundleIdentifier;
        std::optional<QString> localizedName;
    };
    static Identity identify(const QStringList& idCandidates, const QString& windowClass, const QString& fallback);
};
