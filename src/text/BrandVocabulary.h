#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

// Brand and product names written as their makers write them ("iphone" gives "iPhone",
// "mcdonald's" gives "McDonald's"), whole words only, in any letter case.
namespace BrandVocabulary {

// Every canonical spelling, in table order.
const QStringList& canonicalBrands();
// Brands that are also ordinary words or abbreviations ("ups", "mini"): never changed.
const QSet<QString>& ambiguousWithOrdinaryWord();
// canonicalBrands() without the ambiguous ones.
const QStringList& correctedBrands();

QString canonicalize(const QString& text);

}  // namespace BrandVocabulary
