#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

// The settings store: a typed JSON file. Values keep their JSON type, so a Boolean false
// is told apart from the text "false" and from an absent key. No defaults are registered:
// each reader supplies its own. Every change is written at once, whole and atomically.
class UserDefaults : public QObject {
    Q_OBJECT
public:
    // A store backed by the file at path (created on the first write).
    explicit UserDefaults(const QString& path, QObject* parent = nullptr);

    // The store at $XDG_CONFIG_HOME/Kiv/defaults.json.
    static UserDefaults& standard();
    // Drops the standard store so that the next call re-reads the environment (tests only).
    static void resetStandardForTesting();

    QString path() const { return m_path; }

    bool contains(const QString& key) const;
    // Undefined when absent.
    QJsonValue value(const QString& key) const;

    // Typed reads that answer only for a value of that exact type.
    std::optional<bool> boolValue(const QString& key) const;
    std::optional<QString> stringValue(const QString& key) const;
    std::optional<double> doubleValue(const QString& key) const;
    // A whole number within the 64-bit range only.
    std::optional<qint64> integerValue(const QString& key) const;

    // Lenient reads in the manner of the platform store: a number or a Boolean converts,
    // a text "true"/"yes"/"1" counts as true; absent gives false / 0 / none. integerForKey drops
    // the fraction, gives 0 for NaN and the nearest 64-bit limit beyond the range.
    bool boolForKey(const QString& key) const;
    double doubleForKey(const QString& key) const;
    qint64 integerForKey(const QString& key) const;
    // Texts, and numbers as their text; none otherwise.
    std::optional<QString> stringForKey(const QString& key) const;
    // The texts of an array value; none when absent or not an array of texts.
    std::optional<QStringList> stringArrayForKey(const QString& key) const;

    void setValue(const QString& key, const QJsonValue& value);
    void setBool(const QString& key, bool value) { setValue(key, QJsonValue(value)); }
    void setString(const QString& key, const QString& value) { setValue(key, QJsonValue(value)); }
    void setDouble(const QString& key, double value) { setValue(key, QJsonValue(value)); }
    void setInteger(const QString& key, qint64 value) { setValue(key, QJsonValue(value)); }
    void setStringArray(const QString& key, const QStringList& value);
    void remove(const QString& key);

    QStringList keys() const { return m_values.keys(); }

signals:
    // Emitted after a key's value changed (set to a different value, or removed).
    void changed(const QString& key);

private:
    void load();
    void save();
    // The keys another writer changed, taken in from the file.
    QStringList writeFile();
    QStringList takeChangesFromDisk(const QByteArray& bytes);
    bool keepUnreadableFileAside();

    QString m_path;
    QJsonObject m_values;
    // Keys this process changed since its last successful write; only these go over another
    // writer's file.
    QSet<QString> m_changedKeys;
    // Fingerprint of the file as last read or written; none when there was no file.
    std::optional<QByteArray> m_diskDigest;
    // The file on disk could not be read and is still in place: it is never written over.
    bool m_unreadableFileOnDisk = false;
    QString m_keptAsidePath;
};
