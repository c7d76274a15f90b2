/*
 * Chooses which supported locale the speech analyzer uses. supportedIdentifiers asks the analyzer
 * on the thread pool and sorts the answer. resolve matches the stored choice, first by whole
 * normal form and then by language piece alone, taking the first hit in supported's order. When
 * neither matches, it falls back to US English, then to any English locale, then to the literal
 * "en-US".
 */
#include "speech/DictationLanguage.h"

#include "platform/SpeechAnalyzer.h"
#include "speech/LocaleReservations.h"

#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <qcoro/qcorofuture.h>

namespace {

const QString kUSEnglish = QStringLiteral("en-US");

// The first non-empty piece of the normal form split at "-"; none when there is none.
std::optional<QString> languagePart(const QString& identifier)
{
    const QStringList pieces =
        LocaleReservations::normalForm(identifier).split(QLatin1Char('-'), Qt::SkipEmptyParts);
    // An identifier whose normal form has no non-empty piece has no language part.
    if (pieces.isEmpty())
        return std::nullopt;
    return pieces.first();
}

QString fallbackFrom(const QStringList& supported)
{
    // The exact US English locale wins over other English variants, even when those sort first.
    for (const QString& identifier : supported)
        if (LocaleReservations::normalForm(identifier) == kUSEnglish)
            return identifier;
    for (const QString& identifier : supported)
        if (languagePart(identifier) == QStringLiteral("en"))
            return identifier;
    // This literal is returned even when the analyzer does not support it, for example when
    // supported is empty.
    return kUSEnglish;
}

}  // namespace

QCoro::Task<QStringList> DictationLanguage::supportedIdentifiers()
{
    const std::shared_ptr<SpeechAnalyzer> analyzer = SpeechAnalyzer::shared();
    if (!analyzer->isAvailable())
        co_return QStringList();
    // By reference: a capturing temporary inside co_await is destroyed twice by g++ 12.
    QStringList identifiers = co_await QtConcurrent::run([&] { return analyzer->supportedLocales(); });
    std::sort(identifiers.begin(), identifiers.end());
    co_return identifiers;
}

QString DictationLanguage::resolve(const std::optional<QString>& stored, const QStringList& supported)
{
    if (stored && !stored->isEmpty()) {
        const QString wanted = LocaleReservations::normalForm(*stored);
        for (const QString& identifier : supported)
            if (LocaleReservations::normalForm(identifier) == wanted)
                return identifier;
        // When the stored value has no language piece, its whole normal form is matched against
        // each identifier's language piece instead.
        const QString language = languagePart(*stored).value_or(wanted);
        for (const QString& identifier : supported) {
            const std::optional<QString> part = languagePart(identifier);
            if (part && *part == language)
                return identifier;
        }
    }
    return fallbackFrom(supported);
}
