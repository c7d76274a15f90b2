/*
 * Supplies PrintTo overloads, in the form the GoogleTest printer looks for, so failure messages
 * show Qt strings, lists and sets as readable text.
 */
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <ostream>

// Readable Qt values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

inline void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << '[' << list.join(QStringLiteral(" | ")).toStdString() << ']';
}

inline void PrintTo(const QSet<QString>& set, std::ostream* os)
{
    // Sets have no fixed order, so sorting makes the same set print the same way on every run.
    QStringList sorted(set.begin(), set.end());
    std::sort(sorted.begin(), sorted.end());
    *os << '{' << sorted.join(QStringLiteral(" | ")).toStdString() << '}';
}
