#pragma once

#include "platform/ApplicationBundle.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>

// An application bundle over an in-memory file tree: each path maps to its content (a copy
// carries the content along). Alerts answer from a script; every operation is recorded in
// `journal` so tests can check the order of events. Install with ApplicationBundle::setShared.
class FakeApplicationBundle : public ApplicationBundle {
public:
    std::optional<QString> bundlePath() override { return bundle; }
    std::optional<QString> userApplicationsFolder() override { return userApplications; }
    std::optional<bool> volumeIsReadOnly(const QString&) override { return readOnlyVolume; }

    bool exists(const QString& path) override { return files.contains(path); }
    std::optional<QString> removeItem(const QString& path) override
    {
        journal << QStringLiteral("remove ") + path;
        if (failRemoving.contains(path))
            return QStringLiteral("“%1” couldn’t be removed.").arg(path);
        files.remove(path);
        return std::nullopt;
    }
    std::optional<QString> copyItem(const QString& from, const QString& to) override
    {
        journal << QStringLiteral("copy %1 %2").arg(from, to);
        if (copyFailure)
            return *copyFailure;
        if (!files.contains(from))
            return QStringLiteral("“%1” doesn’t exist.").arg(from);
        files.insert(to, files.value(from));
        return std::nullopt;
    }
    std::optional<QString> moveItem(const QString& from, const QString& to) override
    {
        journal << QStringLiteral("move %1 %2").arg(from, to);
        if (!files.contains(from))
            return QStringLiteral("“%1” doesn’t exist.").arg(from);
        files.insert(to, files.take(from));
        return std::nullopt;
    }

    void activate() override { journal << QStringLiteral("activate"); }
    int runAlert(const AlertSpec& alert) override
    {
        journal << QStringLiteral("alert ") + alert.message;
        alerts.append(alert);
        return answers.isEmpty() ? 0 : answers.takeFirst();
    }
    bool openAsNewInstance(const QString& path) override
    {
        journal << QStringLiteral("open ") + path;
        return launchSucceeds;
    }
    void terminate() override { journal << QStringLiteral("terminate"); }

    std::optional<QString> bundle;
    std::optional<QString> userApplications;
    std::optional<bool> readOnlyVolume;
    QHash<QString, QString> files;
    QSet<QString> failRemoving;
    std::optional<QString> copyFailure;
    bool launchSucceeds = true;
    QList<int> answers;  // button index per alert; 0 when the script runs out
    QList<AlertSpec> alerts;
    QStringList journal;
};
