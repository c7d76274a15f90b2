#pragma once

#include <QString>

#include <functional>
#include <optional>

// The verdict of a check on a model folder, kept while the folder's files stay as they were (the
// same names, files, sizes and change times): the places that ask whether a model is installed
// (views, every dictation) may ask often, and a check parses the model's files. A verdict on files
// changed within a clock tick of their check is not trusted by `problem`, which checks again: a
// file rewritten in place within the tick keeps its times.
namespace CheckedFolders {

// What is wrong with the folder, or none when it passed. Runs check when the folder changed
// since it last ran (or it never ran); a failure is logged once per change, as
// "<who>: the model in <folder> cannot be loaded (<problem>); it does not count as installed".
using Check = std::function<std::optional<QString>(const QString& folder)>;
std::optional<QString> problem(const QString& who, const QString& folder, const Check& check);

// The verdict kept for the folder as its files are now, without running the check or waiting
// for one under way; none when no such verdict is kept. It may be a clock tick behind.
std::optional<std::optional<QString>> known(const QString& folder);

// Forgets every verdict (tests that rewrite a folder within one clock tick).
void forget();

}  // namespace CheckedFolders
