/*
 * Keeps settings as a JSON object in memory and rewrites the whole file through JsonFile on every
 * change. A digest of the file as last read or written lets each save notice that another writer
 * changed it. In that case the disk copy becomes the base, only this process's changed keys are
 * laid over it, and the keys that differ are announced after the write. A file that cannot be
 * parsed is never written over: it is moved aside first, and while that fails, saves are skipped
 * and changes live only in memory.
 */
#include "core/UserDefaults.h"

#include "core/JsonFile.h"
#include "core/Log.h"
#include "core/Paths.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <cmath>
#include <limits>
#include <memory>

namespace {
// 2^63: the doubles in [-2^63, 2^63) convert to qint64 without overflow. Converting any other
// double (a file may hold 1e300, a text "inf" or "nan") is undefined behaviour.
constexpr double integerLimit = 9223372036854775808.0;

// The range is half-open: -2^63 is exactly qint64's minimum, but 2^63 is one past its maximum. NaN
// fails both comparisons.
bool fitsInteger(double d) { return d >= -integerLimit && d < integerLimit; }

// Truncates toward zero and clamps: 2.9 gives 2, -2.9 gives -2, 1e300 gives the qint64 maximum,
// and NaN gives 0.
qint64 saturatedInteger(double d)
{
    if (std::isnan(d))
        return 0;
    if (!fitsInteger(d))
        return d < 0 ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
    return static_cast<qint64>(d);
}

// Filled lazily by standard(). resetStandardForTesting empties it, so the next call builds a new
// store from the current environment.
std::unique_ptr<UserDefaults>& standardInstance()
{
    static std::unique_ptr<UserDefaults> instance;
    return instance;
}
}  // namespace

UserDefaults::UserDefaults(const QString& path, QObject* parent)
    : QObject(parent)
    , m_path(path)
{
    // Reads the file at once, so values are available as soon as the store exists.
    load();
}

UserDefaults& UserDefaults::standard()
{
    auto& instance = standardInstance();
    if (!instance)
        instance = std::make_unique<UserDefaults>(Paths::configuration() + QStringLiteral("/defaults.json"));
    return *instance;
}

void UserDefaults::resetStandardForTesting() { standardInstance().reset(); }

void UserDefaults::load()
{
    // A missing file is not an error: the values stay empty and m_diskDigest stays none, which
    // writeFile reads as "no file expected".
    if (!QFileInfo::exists(m_path))
        return;
    const std::optional<QByteArray> bytes = JsonFile::readBytes(m_path);
    if (bytes) {
        // Taken before parsing. If the bad file cannot then be moved aside, the next save sees the
        // same bytes as unchanged, still treats them as unreadable and retries the move.
        m_diskDigest = JsonFile::digest(*bytes);
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
        if (error.error == QJsonParseError::NoError && document.isObject()) {
            m_values = document.object();
            return;
        }
    }
    // Never overwrite what we could not read: keep it aside for the user.
    const bool moved = keepUnreadableFileAside();
    Log::line(QStringLiteral("[KIV] settings file could not be read — %1; starting with empty settings")
                  .arg(moved ? QStringLiteral("kept as ") + m_keptAsidePath : QStringLiteral("left in place")));
}

bool UserDefaults::keepUnreadableFileAside()
{
    const QString aside = JsonFile::keepAside(
        m_path, m_path + QStringLiteral(".unreadable-") + QString::number(QDateTime::currentSecsSinceEpoch()));
    // The flag is set only on failure, when the file stays in place and writeFile refuses to save
    // over it. On success the digest is dropped because the path now holds no file.
    m_unreadableFileOnDisk = aside.isEmpty();
    if (aside.isEmpty())
        return false;
    m_keptAsidePath = aside;
    m_diskDigest.reset();
    return true;
}

QStringList UserDefaults::takeChangesFromDisk(const QByteArray& bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        m_unreadableFileOnDisk = true;
        return {};
    }
    m_unreadableFileOnDisk = false;
    // The other writer's file is the base; this process's own changes go on top.
    QJsonObject merged = document.object();
    // Example: memory {a:1, b:2} with a changed here, and disk {a:0, b:3, c:4}, give merged {a:1,
    // b:3, c:4}; b and c are then reported below. A key this process removed stays removed.
    for (const QString& key : std::as_const(m_changedKeys)) {
        if (m_values.contains(key))
            merged.insert(key, m_values.value(key));
        else
            merged.remove(key);
    }
    QStringList changedElsewhere;
    for (auto it = merged.constBegin(); it != merged.constEnd(); ++it) {
        if (!m_values.contains(it.key()) || m_values.value(it.key()) != it.value())
            changedElsewhere.append(it.key());
    }
    // Keys held here that the other writer removed, and this process did not touch, are reported
    // too.
    for (auto it = m_values.constBegin(); it != m_values.constEnd(); ++it) {
        if (!merged.contains(it.key()))
            changedElsewhere.append(it.key());
    }
    m_values = merged;
    return changedElsewhere;
}

void UserDefaults::save()
{
    const QStringList changedElsewhere = writeFile();
    // Observers hear of the other writer's keys only once the store is consistent again.
    for (const QString& key : changedElsewhere)
        emit changed(key);
}

QStringList UserDefaults::writeFile()
{
    QStringList changedElsewhere;
    // Another Kiv (or the user) may have rewritten the file since it was read.
    const std::optional<QByteArray> onDisk = JsonFile::readBytes(m_path);
    // A file that exists but cannot be read counts as present with no digest, so the comparison
    // below always treats it as changed.
    const bool present = onDisk || QFileInfo::exists(m_path);
    const std::optional<QByteArray> digest = onDisk ? std::optional(JsonFile::digest(*onDisk)) : std::nullopt;
    // Catches any change of presence or content since the last read or write: a file that
    // appeared, vanished or was rewritten. When the file has vanished, the unreadable flag is
    // cleared and the values in memory are written back as they are.
    if (present != m_diskDigest.has_value() || digest != m_diskDigest) {
        m_diskDigest = digest;
        if (onDisk)
            changedElsewhere = takeChangesFromDisk(*onDisk);
        else
            m_unreadableFileOnDisk = present;
    }
    // While the unreadable file cannot be moved aside, nothing is written and the changed keys are
    // kept for a later merge.
    if (m_unreadableFileOnDisk && !keepUnreadableFileAside()) {
        Log::line(QStringLiteral("[KIV] settings could not be saved — the unreadable settings file could not be "
                                 "kept aside; changes are kept for this session"));
        return changedElsewhere;
    }
    // Compact JSON of the whole object; JsonFile::writeBytes reports a failure through error.
    const QByteArray bytes = QJsonDocument(m_values).toJson(QJsonDocument::Compact);
    QString error;
    if (!JsonFile::writeBytes(m_path, bytes, &error)) {
        Log::line(QStringLiteral("[KIV] settings could not be saved — %1; changes are kept for this session")
                      .arg(error));
        return changedElsewhere;
    }
    // Recording the digest of what was written keeps this write from looking like another writer's
    // at the next save. Changed keys are cleared only after success, so a failed write keeps them
    // for the next merge.
    m_diskDigest = JsonFile::digest(bytes);
    m_changedKeys.clear();
    return changedElsewhere;
}

bool UserDefaults::contains(const QString& key) const { return m_values.contains(key); }

QJsonValue UserDefaults::value(const QString& key) const
{
    // Undefined rather than Null, so that an absent key is told apart from a stored JSON null.
    return m_values.contains(key) ? m_values.value(key) : QJsonValue(QJsonValue::Undefined);
}

std::optional<bool> UserDefaults::boolValue(const QString& key) const
{
    const QJsonValue v = value(key);
    if (!v.isBool())
        return std::nullopt;
    return v.toBool();
}

std::optional<QString> UserDefaults::stringValue(const QString& key) const
{
    const QJsonValue v = value(key);
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

std::optional<double> UserDefaults::doubleValue(const QString& key) const
{
    const QJsonValue v = value(key);
    if (!v.isDouble())
        return std::nullopt;
    return v.toDouble();
}

std::optional<qint64> UserDefaults::integerValue(const QString& key) const
{
    const QJsonValue v = value(key);
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    // 3.0 gives 3; 3.5, 1e300 and NaN give none, because NaN fails fitsInteger.
    if (!fitsInteger(d) || d != std::trunc(d))
        return std::nullopt;
    return static_cast<qint64>(d);
}

bool UserDefaults::boolForKey(const QString& key) const
{
    const QJsonValue v = value(key);
    if (v.isBool())
        return v.toBool();
    if (v.isDouble())
        return v.toDouble() != 0.0;
    if (v.isString()) {
        const QString s = v.toString().trimmed().toLower();
        // After trimming and lower-casing, " YES " and "2" are true, while "0", "1.5" and "no" are
        // false, because toLongLong gives 0 for text it cannot read as a whole number.
        return s == QLatin1String("true") || s == QLatin1String("yes") || s.toLongLong() != 0;
    }
    return false;
}

double UserDefaults::doubleForKey(const QString& key) const
{
    const QJsonValue v = value(key);
    if (v.isDouble())
        return v.toDouble();
    if (v.isBool())
        return v.toBool() ? 1.0 : 0.0;
    // Text that is not a number gives 0.0.
    if (v.isString())
        return v.toString().trimmed().toDouble();
    return 0.0;
}

qint64 UserDefaults::integerForKey(const QString& key) const
{
    const QJsonValue v = value(key);
    if (v.isDouble())
        return saturatedInteger(v.toDouble());
    if (v.isBool())
        return v.toBool() ? 1 : 0;
    if (v.isString())
        return saturatedInteger(v.toString().trimmed().toDouble());
    return 0;
}

std::optional<QString> UserDefaults::stringForKey(const QString& key) const
{
    const QJsonValue v = value(key);
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return Log::number(v.toDouble()).remove(QRegularExpression(QStringLiteral("\\.0$")));
    return std::nullopt;
}

std::optional<QStringList> UserDefaults::stringArrayForKey(const QString& key) const
{
    const QJsonValue v = value(key);
    if (!v.isArray())
        return std::nullopt;
    QStringList list;
    // A single non-text item rejects the whole array rather than being skipped.
    for (const QJsonValue& item : v.toArray()) {
        if (!item.isString())
            return std::nullopt;
        list.append(item.toString());
    }
    return list;
}

void UserDefaults::setValue(const QString& key, const QJsonValue& value)
{
    // Setting an Undefined value is a removal.
    if (value.isUndefined()) {
        remove(key);
        return;
    }
    // An equal value changes nothing: there is no write, no signal, and the key is not marked as
    // changed.
    if (m_values.contains(key) && m_values.value(key) == value)
        return;
    m_values.insert(key, value);
    // Marked before saving, so that this key still wins the merge if another writer changed the
    // file.
    m_changedKeys.insert(key);
    // save() announces the other writer's keys before this key's own signal, which fires even when
    // the write failed, since the value stays in memory.
    save();
    emit changed(key);
}

void UserDefaults::setStringArray(const QString& key, const QStringList& value)
{
    setValue(key, QJsonArray::fromStringList(value));
}

void UserDefaults::remove(const QString& key)
{
    if (!m_values.contains(key))
        return;
    m_values.remove(key);
    // The removal is marked too, so the merge drops the key even when the other writer's file
    // still holds it.
    m_changedKeys.insert(key);
    save();
    emit changed(key);
}
