#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// Dictated application names in a launcher come out as the application is called
// ("vs code" gives "Visual Studio Code"). Only a transcript that is a whole name is changed.
namespace AppNames {

struct Entry {
    QString name;
    QStringList aliases;
};

// The known applications, in order, with the other ways their names are heard.
const QList<Entry>& catalog();

// The lookup key of a text: lowercase letters and numbers only.
QString normalize(const QString& text);
// The name of the one application whose key is within one edit of `key` (keys of 6 or more
// characters only), or nothing when none or several are.
std::optional<QString> nearMiss(const QString& key);
// The application name the transcript stands for, or the transcript unchanged.
QString snap(const QString& text);

}  // namespace AppNames
