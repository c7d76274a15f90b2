#pragma once

#include <QList>
#include <QPair>
#include <QString>

// The kinds of app the modes page shows: (tag, symbol) in order, the symbol being the one the
// session shows for that tag.
QList<QPair<QString, QString>> contextTags();
