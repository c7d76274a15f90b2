#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

// Compares a cleanup answer with the raw dictation and names the first drift it finds: an
// answered question, invented words or names, a switch between "I" and "you", an answer that
// collapsed or padded the dictation. Pure functions; the word sets are built once.
namespace CleanGuard {

class Rejection {
public:
    enum class Kind { offTopic, collapsed, invented, inventedName, personShifted, expanded, answeredQuestion };

    static Rejection offTopic(double jaccard);
    static Rejection collapsed(qint64 outWords, qint64 inWords);
    static Rejection invented(const QStringList& words);
    static Rejection inventedName(const QStringList& words);
    static Rejection personShifted(qint64 firstIn, qint64 firstOut, qint64 secondIn, qint64 secondOut);
    static Rejection expanded(qint64 outWords, qint64 inWords);
    static Rejection answeredQuestion();

    Kind kind() const { return m_kind; }
    double jaccard() const { return m_jaccard; }
    qint64 outWords() const { return m_counts[0]; }
    qint64 inWords() const { return m_counts[1]; }
    qint64 firstIn() const { return m_counts[0]; }
    qint64 firstOut() const { return m_counts[1]; }
    qint64 secondIn() const { return m_counts[2]; }
    qint64 secondOut() const { return m_counts[3]; }
    QStringList words() const { return m_words; }

    // The text logged after "rejected ".
    QString description() const;

    bool operator==(const Rejection&) const = default;

private:
    explicit Rejection(Kind kind)
        : m_kind(kind)
    {
    }

    Kind m_kind;
    double m_jaccard = 0;
    qint64 m_counts[4] = { 0, 0, 0, 0 };
    QStringList m_words;
};

enum class LeadingPerson { first, second };

// The first drift found, or nothing when the answer may replace the dictation.
std::optional<Rejection> rejection(const QString& input, const QString& output);

QSet<QString> contentWords(const QString& text);
QSet<QString> segmentedContentWords(const QString& text);
bool usesUnspacedScript(const QString& text);
QSet<QString> normalizedWords(const QString& text);
QStringList capitalizedNonInitialWords(const QString& text);
bool isShortAcronym(const QString& word);
qint64 pronounCount(const QString& text, const QSet<QString>& pronouns);
std::optional<LeadingPerson> leadingPerson(const QString& text);
QStringList interrogatives(const QString& text);

struct PersonalPronouns {
    QSet<QString> first;   // i, me, my, ... ourselves
    QSet<QString> second;  // you, your, ... yourselves
};
const PersonalPronouns& personalPronouns();
const QSet<QString>& cjkInterrogatives();
const QSet<QString>& unspacedFunctionWords();

}  // namespace CleanGuard
