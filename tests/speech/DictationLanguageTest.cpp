// Resolving the stored dictation language against the analyzer's supported locales.
#include "FakeSpeechAnalyzer.h"
#include "ScopedHook.h"
#include "SpeechTestSupport.h"
#include "speech/DictationLanguage.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

using SpeechTestSupport::strings;

namespace {

// With nothing stored, en_US wins when offered; otherwise another English locale (en_GB) wins;
// with nothing supported the answer is the dashed "en-US". A stored locale matches regardless of
// dash, underscore or case, so "EN-us" finds en_US. A region that is not offered falls back to the
// same language: fr-CA gives fr_FR, and bare "de" gives the first German locale listed, de_AT.
// Unsupported "ja-JP" and unusable "-" give "en-US" when no English is offered.
TEST(DictationLanguage, Resolve)
{
    const std::optional<QString> none;
    const struct {
        std::optional<QString> stored;
        QStringList supported;
        QString expected;
    } cases[] = {
        {none, strings({"de_DE", "en_GB", "en_US"}), QStringLiteral("en_US")},
        {none, strings({"de_DE", "en_GB"}), QStringLiteral("en_GB")},
        {none, {}, QStringLiteral("en-US")},
        {QStringLiteral("fr-CA"), strings({"fr_FR", "en_US"}), QStringLiteral("fr_FR")},
        {QStringLiteral("fr_FR"), strings({"fr_CA", "fr_FR"}), QStringLiteral("fr_FR")},
        {QStringLiteral("fr-FR"), strings({"fr_CA", "fr_FR"}), QStringLiteral("fr_FR")},
        {QString(), strings({"de_DE", "en_US"}), QStringLiteral("en_US")},
        {QStringLiteral("EN-us"), strings({"de_DE", "en_US"}), QStringLiteral("en_US")},
        {QStringLiteral("EN-us"), strings({"de_DE", "en_GB"}), QStringLiteral("en_GB")},
        {QStringLiteral("ja-JP"), strings({"de_DE"}), QStringLiteral("en-US")},
        {QStringLiteral("-"), strings({"--", "de_DE"}), QStringLiteral("en-US")},
        {QStringLiteral("de"), strings({"de_AT", "de_DE"}), QStringLiteral("de_AT")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DictationLanguage::resolve(c.stored, c.supported), c.expected)
            << c.stored.value_or(QStringLiteral("<none>")).toStdString();
}

// Without an analyzer the list is empty. With one, the fake's locales come back sorted. After the
// analyzer is marked unavailable and the shared one is cleared, the list is empty again.
TEST(DictationLanguage, SupportedIdentifiersComeFromTheAnalyzerSorted)
{
    // Without an analyzer (the Linux default) nothing is supported and US English is the answer.
    const TestSupport::ScopedShared<SpeechAnalyzer> none{nullptr};
    EXPECT_TRUE(QCoro::waitFor(DictationLanguage::supportedIdentifiers()).isEmpty());

    auto analyzer = std::make_shared<FakeSpeechAnalyzer>();
    analyzer->setSupportedLocales(strings({"fr_FR", "en_US", "de_DE"}));
    const TestSupport::ScopedShared<SpeechAnalyzer> sharedSpeechAnalyzer{analyzer};
    EXPECT_EQ(QCoro::waitFor(DictationLanguage::supportedIdentifiers()), strings({"de_DE", "en_US", "fr_FR"}));

    analyzer->setAvailable(false);
    SpeechAnalyzer::setShared(nullptr);
    EXPECT_TRUE(QCoro::waitFor(DictationLanguage::supportedIdentifiers()).isEmpty());
}

}  // namespace
