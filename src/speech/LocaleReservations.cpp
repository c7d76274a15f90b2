/*
 * Orders reserved analyzer locales from least to most recently used and picks which to release.
 * Every comparison uses the normal form, so "en_US" and "en-US" match. sequence is the base that
 * evictions and updatedOrder both build on.
 */
#include "speech/LocaleReservations.h"

namespace {

QStringList normalized(const QStringList& identifiers)
{
    QStringList out;
    out.reserve(identifiers.size());
    for (const QString& identifier : identifiers)
        out.append(LocaleReservations::normalForm(identifier));
    return out;
}

}  // namespace

// Only underscores change; case is kept, so "en_us" and "en-US" still differ.
QString LocaleReservations::normalForm(const QString& identifier)
{
    QString normal = identifier;
    normal.replace(QLatin1Char('_'), QLatin1Char('-'));
    return normal;
}

// Example: order ["fr","en_US"], reserved ["de","en-US","fr"] gives remembered ["fr","en-US"] and
// result ["de","fr","en-US"]. Remembered entries no longer reserved are dropped.
QStringList LocaleReservations::sequence(const QStringList& order, const QStringList& reserved)
{
    const QStringList reservedNormal = normalized(reserved);
    QStringList remembered;
    for (const QString& entry : normalized(order))
        if (reservedNormal.contains(entry))
            remembered.append(entry);
    QStringList result;
    for (const QString& entry : reservedNormal)
        if (!remembered.contains(entry))
            result.append(entry);
    return result + remembered;
}

QStringList LocaleReservations::evictions(const QStringList& order, const QStringList& reserved,
                                          const QString& wanted, const QStringList& keep, int maximum)
{
    const QString wantedNormal = normalForm(wanted);
    const QStringList reservedNormal = normalized(reserved);
    // Already reserved, so nothing has to be released.
    if (reservedNormal.contains(wantedNormal))
        return {};
    const QStringList protectedLocales = QStringList{wantedNormal} + normalized(keep);
    // Example: maximum 3 with 4 reserved gives free -1, so needed is 2.
    const qsizetype free = qsizetype(maximum) - reservedNormal.size();
    if (free >= 1)
        return {};
    const qsizetype needed = 1 - free;
    QStringList taken;
    for (const QString& entry : sequence(order, reservedNormal)) {
        if (taken.size() >= needed)
            break;
        // The wanted and kept locales are skipped, so fewer than needed come back when too many
        // are protected.
        if (!protectedLocales.contains(entry))
            taken.append(entry);
    }
    return taken;
}

QStringList LocaleReservations::updatedOrder(const QStringList& order, const QStringList& reserved,
                                             const QString& wanted)
{
    const QString wantedNormal = normalForm(wanted);
    QStringList result;
    for (const QString& entry : sequence(order, reserved))
        if (entry != wantedNormal)
            result.append(entry);
    // Wanted is appended even if it is not reserved, and any earlier copy is removed above.
    result.append(wantedNormal);
    return result;
}
