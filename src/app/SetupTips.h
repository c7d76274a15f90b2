#pragma once

#include <QString>
#include <QStringList>

// The fixed texts of the preparing screen: question-and-answer exchanges, facts, everyday
// moments, the tip line that interleaves them, and the warm-up's stage labels.
namespace SetupTips {

struct Exchange {
    QString question;
    QString answer;
};

const QList<Exchange>& exchanges();
const QStringList& numbers();
const QStringList& privacy();
const QStringList& story();
const QStringList& moments();
// Two moments, then the next fact, while facts remain; the facts left over at the end.
const QStringList& interleaved();
// 1 the speech engine, 2 the cleanup model; any other step has no labels.
const QStringList& stageLabels(int step);

// What the screen shows for a tip index (which only grows): exchange and tip line change together.
const Exchange& exchange(int tipIndex);
const QString& tip(int tipIndex);

}  // namespace SetupTips
