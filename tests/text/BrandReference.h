/*
 * Builds, once, an oracle for BrandVocabulary::canonicalize. Each corrected spelling becomes an
 * escaped alternative, and a case-insensitive match is replaced by the spelling stored under its
 * lowercase form.
 */
#pragma once

#include "text/BrandVocabulary.h"
#include "text/TextKit.h"

#include <QHash>
#include <QStringList>
#include <algorithm>
#include <utility>

// The plain form of the rule: one case-insensitive alternation, longest spelling first, tried at
// every position. canonicalize() must agree with it on any text.
inline QString referenceCanonicalize(const QString& text)
{
    static const auto built = [] {
        QStringList ordered = BrandVocabulary::correctedBrands();
        std::stable_sort(ordered.begin(), ordered.end(),
            [](const QString& a, const QString& b) { return TextKit::graphemeCount(a) > TextKit::graphemeCount(b); });
        QStringList alternatives;
        QHash<QString, QString> map;
        for (const QString& spelling : ordered) {
            alternatives.append(TextKit::Regex::escapedPattern(spelling));
            map.insert(TextKit::toLower(spelling), spelling);
        }
        // The lookarounds refuse a match with a word character or apostrophe on either side, so
        // plurals and possessives stay as spoken.
        return std::make_pair(TextKit::Regex(QStringLiteral("(?<![\\w'])(?:") + alternatives.join(QLatin1Char('|'))
                                      + QStringLiteral(")(?![\\w'])"),
                                  TextKit::Regex::CaseInsensitive),
            map);
    }();
    return built.first.replaceAll(text, [&](const TextKit::Match& m) {
        const QString matched = m.captured(text);
        // The matched text is kept when its lowercase form has no entry.
        return built.second.value(TextKit::toLower(matched), matched);
    });
}

