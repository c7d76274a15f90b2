/*
 * Converts VocabularyEntry values to and from JSON. toJson builds a QJsonObject for one entry.
 * toJsonText writes a whole list straight to compact JSON bytes, with keys in alphabetical order
 * and its own string escaping and number formatting. fromJson reads one value back and rejects it
 * unless each field has the expected type. context and misheard may be absent or null, and an
 * absent or null source becomes learnedSource.
 */
#include "text/VocabularyEntry.h"

#include <QJsonArray>

#include <charconv>
#include <cmath>

namespace {

bool readString(const QJsonObject& object, const QString& key, QString& out)
{
    // A missing key or a value of another type returns false and leaves out untouched.
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

bool readNumber(const QJsonObject& object, const QString& key, double& out)
{
    const QJsonValue value = object.value(key);
    // isDouble holds for every JSON number, whole or not.
    if (!value.isDouble())
        return false;
    out = value.toDouble();
    return true;
}

// Absent or null is no value; any other type makes the entry unreadable.
bool readOptionalString(const QJsonObject& object, const QString& key, std::optional<QString>& out)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) {
        out.reset();
        return true;
    }
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

// A whole number that fits a signed 64-bit integer ("3" or "3.0", not "3.5").
bool readInteger(const QJsonObject& object, const QString& key, qint64& out)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // The bounds are the smallest qint64 and one past the largest, both exact as doubles. Example:
    // 3.0 passes, while 3.5 and 1e19 fail.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0
        || number >= 9223372036854775808.0)
        return false;
    // toInteger returns the stored integer when the value holds one. Otherwise it returns the
    // converted double passed as its default.
    out = value.toInteger(static_cast<qint64>(number));
    return true;
}

}  // namespace

QJsonObject VocabularyEntry::toJson() const
{
    // Required fields are always written. context and misheard appear only when they hold a value.
    QJsonObject object{
        {QStringLiteral("id"), id},
        {QStringLiteral("original"), original},
        {QStringLiteral("corrected"), corrected},
        {QStringLiteral("confidence"), confidence},
        {QStringLiteral("timesApplied"), timesApplied},
        {QStringLiteral("createdAt"), createdAt},
        {QStringLiteral("updatedAt"), updatedAt},
        {QStringLiteral("source"), source},
    };
    if (context)
        object.insert(QStringLiteral("context"), *context);
    if (misheard)
        object.insert(QStringLiteral("misheard"), *misheard);
    return object;
}

namespace {

// One byte of UTF-8 text, escaped as JSON needs (bytes of longer characters pass as they are).
void appendEscaped(QByteArray& out, unsigned char u)
{
    static const char hex[] = "0123456789abcdef";
    switch (u) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
        if (u < 0x20) {
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            // Bytes from 0x7f up pass unchanged, which keeps multi-byte UTF-8 sequences intact.
            out += char(u);
        }
    }
}

void appendString(QByteArray& out, const QString& text)
{
    out += '"';
    // Mostly ASCII: taken a character at a time, and only the rest after the first other
    // character converted to UTF-8.
    qsizetype i = 0;
    // Example: "café" writes "caf" one character at a time, then converts only "é" to its two
    // UTF-8 bytes.
    for (; i < text.size() && text[i].unicode() < 0x80; ++i)
        appendEscaped(out, static_cast<unsigned char>(text[i].unicode()));
    if (i < text.size())
        for (const char c : text.mid(i).toUtf8())
            appendEscaped(out, static_cast<unsigned char>(c));
    out += '"';
}

// Numbers as the JSON writer gives them: whole values without a fraction, others in the
// shortest form that reads back exactly; what JSON cannot hold as null.
void appendNumber(QByteArray& out, double d)
{
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buffer[32];
    // Whole values below 2^53 in magnitude print as integers, so 1.0 becomes "1". Other values,
    // such as 1.5 or 1e20, use the shortest form that reads back exactly.
    const std::to_chars_result r = d == std::floor(d) && std::fabs(d) < 9007199254740992.0
        ? std::to_chars(buffer, buffer + sizeof buffer, qint64(d))
        : std::to_chars(buffer, buffer + sizeof buffer, d);
    out.append(buffer, r.ptr - buffer);
}

void appendKey(QByteArray& out, const char* key)
{
    out += '"';
    out += key;
    out += "\":";
}

}  // namespace

QByteArray VocabularyEntry::toJsonText(const QList<VocabularyEntry>& entries)
{
    QByteArray out;
    // 256 bytes per entry is an estimate only; the array still grows if entries are longer.
    out.reserve(entries.size() * 256 + 2);
    out += '[';
    bool first = true;
    for (const VocabularyEntry& e : entries) {
        out += first ? "{" : ",{";
        first = false;
        // The keys in the order the JSON writer sorts them.
        appendKey(out, "confidence");
        appendNumber(out, e.confidence);
        if (e.context) {
            out += ',';
            appendKey(out, "context");
            appendString(out, *e.context);
        }
        out += ',';
        appendKey(out, "corrected");
        appendString(out, e.corrected);
        out += ',';
        appendKey(out, "createdAt");
        appendNumber(out, e.createdAt);
        out += ',';
        appendKey(out, "id");
        appendString(out, e.id);
        if (e.misheard) {
            out += ',';
            appendKey(out, "misheard");
            appendString(out, *e.misheard);
        }
        out += ',';
        appendKey(out, "original");
        appendString(out, e.original);
        out += ',';
        appendKey(out, "source");
        appendString(out, e.source);
        out += ',';
        appendKey(out, "timesApplied");
        char count[24];
        // timesApplied is an integer, so it is printed directly without the double path.
        const auto written = std::to_chars(count, count + sizeof count, e.timesApplied);
        out.append(count, written.ptr - count);
        out += ',';
        appendKey(out, "updatedAt");
        appendNumber(out, e.updatedAt);
        out += '}';
    }
    out += ']';
    return out;
}

std::optional<VocabularyEntry> VocabularyEntry::fromJson(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    VocabularyEntry entry;
    std::optional<QString> source;
    // The && chain stops at the first field that fails, and the partly filled entry is discarded.
    const bool ok = readString(object, QStringLiteral("id"), entry.id)
        && readString(object, QStringLiteral("original"), entry.original)
        && readString(object, QStringLiteral("corrected"), entry.corrected)
        && readOptionalString(object, QStringLiteral("context"), entry.context)
        && readOptionalString(object, QStringLiteral("misheard"), entry.misheard)
        && readNumber(object, QStringLiteral("confidence"), entry.confidence)
        && readInteger(object, QStringLiteral("timesApplied"), entry.timesApplied)
        && readNumber(object, QStringLiteral("createdAt"), entry.createdAt)
        && readNumber(object, QStringLiteral("updatedAt"), entry.updatedAt)
        && readOptionalString(object, QStringLiteral("source"), source);
    if (!ok)
        return std::nullopt;
    // An absent or null source falls back to learnedSource, while a non-string source rejects the
    // entry.
    entry.source = source.value_or(learnedSource);
    return entry;
}
