#pragma once

#include <QString>
#include <QStringList>

// The app's least-recently-used order of reserved analyzer locales ("reservedLocaleOrder") and
// which reservations to give up before a new one. Identifiers are compared with "_" read as "-";
// results are in that normal form.
namespace LocaleReservations {

QString normalForm(const QString& identifier);

// The reserved locales, least recently used first; reserved but never remembered count as oldest.
QStringList sequence(const QStringList& order, const QStringList& reserved);

// The locales to release, in release order, so that wanted fits within maximum.
QStringList evictions(const QStringList& order, const QStringList& reserved, const QString& wanted,
                      const QStringList& keep, int maximum);

// The new remembered order, wanted last.
QStringList updatedOrder(const QStringList& order, const QStringList& reserved, const QString& wanted);

}  // namespace LocaleReservations
