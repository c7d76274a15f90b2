#include "core/UserDefaults.h"

#include "core/JsonFile.h"
#include "core/Log.h"
#include "core/Paths.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <memory>

namespace {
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
    QFile file(m_path);
    if (!file.exists())
        return;
    QByteArray bytes;
    if (file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error == QJsonParseError::NoError && document.isObject()) {
        m_values = document.object();
        return;
    }
    // Never overwrite what we could not read: keep it aside for the user.
    const QString aside = m_path + QStringLiteral(".unreadable-")
        + QString::number(QDateTime::currentSecsSinceEpoch());
    file.close();
    const bool moved = QFile::rename(m_path, aside);
    Log::line(QStringLiteral("[KIV] settings file could not be read — %1; starting with empty settings")
                  .arg(moved ? QStringLiteral("kept as ") + aside : QStringLiteral("left in place")));
}

void UserDefaults::save()
{
    JsonFile::write(m_path, QJsonDocument(m_values));
}

bool UserDefaults::contains(const QString& key) const { return m_values.contains(key); }

QJsonValue UserDefaults::value(const QString& key) const
{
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
    if (d != static_cast<double>(static_cast<qint64>(d)))
        return std::nullopt;
    return v.toInteger();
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
    if (v.isString())
        return v.toString().trimmed().toDouble();
    return 0.0;
}

qint64 UserDefaults::integerForKey(const QString& key) const
{
    const QJsonValue v = value(key);
    if (v.isDouble())
        return static_cast<qint64>(v.toDouble());
    if (v.isBool())
        return v.toBool() ? 1 : 0;
    if (v.isString())
        return static_cast<qint64>(v.toString().trimmed().toDouble());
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
    for (const QJsonValue& item : v.toArray()) {
        if (!item.isString())
            return std::nullopt;
        list.append(item.toString());
    }
    return list;
}

void UserDefaults::setValue(const QString& key, const QJsonValue& value)
{
    if (value.isUndefined()) {
        remove(key);
        return;
    }
    if (m_values.contains(key) && m_values.value(key) == value)
        return;
    m_values.insert(key, value);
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
    save();
    emit changed(key);
}
