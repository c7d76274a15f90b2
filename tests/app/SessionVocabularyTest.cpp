/*
 * Tests how stored settings turn into the dictation vocabulary: the default mode, the rephrase
 * tone, tone-option clauses, the medium of a context tag, the transcription model and the one-time
 * migration of retired models. Each case calls TestSupport::resetDefaults before writing to the
 * shared UserDefaults::standard() instance, so a value from one case cannot reach the next. Values
 * are written as QJsonValue so that an absent key (Undefined), a wrong type (bool, number) and a
 * near-miss string can all be stored and checked to fall back.
 */
#include "QtPrinters.h"
#include "TestSupport.h"
#include "core/UserDefaults.h"
#include "vocabulary/DictationMode.h"
#include "vocabulary/Medium.h"
#include "vocabulary/RephraseTone.h"
#include "vocabulary/ToneOption.h"
#include "vocabulary/TranscriptionModel.h"

#include <QJsonValue>
#include <gtest/gtest.h>

namespace {

// Every test reads and writes this one process-wide instance, so resetting it before each case is
// what isolates cases from each other.
UserDefaults& defaults() { return UserDefaults::standard(); }

// Absent, odd types and near-misses all fall back; only the exact raw values count.
TEST(SessionVocabulary, DefaultModeReadsOnlyExactStoredIdentifiers)
{
    struct Case {
        QJsonValue stored;  // Undefined: absent
        DictationMode expected;
    };
    // Only the four lowercase persisted ids are recognised: a capitalised id, leading whitespace,
    // a display name such as "Vivid", an empty string, a bool or a number all read as the Plain
    // (clean) mode.
    const Case cases[] = {
        {QJsonValue(QJsonValue::Undefined), DictationMode::makeClean()},
        {QJsonValue("transcribe"), DictationMode::makeClean()},
        {QJsonValue("professional"), DictationMode::makeRephrase(RephraseTone::professional)},
        {QJsonValue("casual"), DictationMode::makeRephrase(RephraseTone::casual)},
        {QJsonValue("imaginative"), DictationMode::makeRephrase(RephraseTone::imaginative)},
        {QJsonValue("Casual"), DictationMode::makeClean()},
        {QJsonValue(" casual"), DictationMode::makeClean()},
        {QJsonValue("Vivid"), DictationMode::makeClean()},
        {QJsonValue(""), DictationMode::makeClean()},
        {QJsonValue(true), DictationMode::makeClean()},
        {QJsonValue(2), DictationMode::makeClean()},
    };
    for (const Case& c : cases) {
        TestSupport::resetDefaults();
        defaults().setValue(QStringLiteral("defaultDictationMode"), c.stored);
        // Names the stored value in any failure; a bool or number shows through its variant string
        // form.
        SCOPED_TRACE(c.stored.toVariant().toString().toStdString());
        // The streamed persistID shows which mode was actually read when the comparison fails.
        EXPECT_TRUE(DictationMode::defaultMode() == c.expected) << DictationMode::defaultMode().persistID().toStdString();
    }
}

TEST(SessionVocabulary, CycleOrderAndStoredIdentifiersRoundTrip)
{
    TestSupport::resetDefaults();
    // The cycle is the order the settings window offers; each mode's id is stored and read
    // straight back, so every entry must round-trip through defaultMode().
    const QList<DictationMode> cycle = DictationMode::cycle();
    QStringList ids, names;
    for (const DictationMode& mode : cycle) {
        ids << mode.persistID();
        names << mode.displayName();
        // What the settings window stores is what the next dictation reads back.
        defaults().setString(QStringLiteral("defaultDictationMode"), mode.persistID());
        EXPECT_TRUE(DictationMode::defaultMode() == mode) << mode.persistID().toStdString();
    }
    // Persisted ids and display names differ ("transcribe" is shown as "Plain", "professional" as
    // "Formal", "imaginative" as "Vivid"), so storing a display name would fall back to Plain, as
    // the first test shows for "Vivid".
    EXPECT_EQ(ids, QStringList({"transcribe", "professional", "casual", "imaginative"}));
    EXPECT_EQ(names, QStringList({"Plain", "Formal", "Casual", "Vivid"}));
}

TEST(SessionVocabulary, ModeEqualityIgnoresToneOnlyForPlain)
{
    // Plain is the first cycle entry and compares equal to makeClean(); two rephrase modes differ
    // by tone, and Plain never equals a rephrase mode.
    EXPECT_TRUE(DictationMode::makeClean() == DictationMode::cycle().first());
    EXPECT_FALSE(DictationMode::makeRephrase(RephraseTone::casual) == DictationMode::makeRephrase(RephraseTone::professional));
    EXPECT_FALSE(DictationMode::makeClean() == DictationMode::makeRephrase(RephraseTone::professional));
}

TEST(SessionVocabulary, SelectedToneFallsBackToProfessional)
{
    // The mode id "transcribe" is not a tone, so it falls back to professional just like absent,
    // wrong-case or Boolean values.
    const std::pair<QJsonValue, RephraseTone> cases[] = {
        {QJsonValue(QJsonValue::Undefined), RephraseTone::professional},
        {QJsonValue("casual"), RephraseTone::casual},
        {QJsonValue("imaginative"), RephraseTone::imaginative},
        {QJsonValue("professional"), RephraseTone::professional},
        {QJsonValue("Casual"), RephraseTone::professional},
        {QJsonValue("transcribe"), RephraseTone::professional},
        {QJsonValue(false), RephraseTone::professional},
    };
    for (const auto& [stored, expected] : cases) {
        TestSupport::resetDefaults();
        defaults().setValue(QStringLiteral("rephraseTone"), stored);
        SCOPED_TRACE(stored.toVariant().toString().toStdString());
        EXPECT_EQ(RephraseTone::selected(), expected);
    }
}

TEST(SessionVocabulary, EnabledClausesFollowTheTonesOwnSwitchesInCaseOrder)
{
    const QString bullets = QStringLiteral("When there are multiple points, lay them out as a short bulleted list.");
    const QString concise = QStringLiteral("Keep it short and to the point — no padding.");
    const QString emoji = QStringLiteral("Where it fits naturally, add a tasteful emoji or two — never force it.");
    const QString exclamations = QStringLiteral("Use exclamation marks where they fit the energy.");
    struct Case {
        const char* name;
        QStringList switchedOn;
        RephraseTone tone;
        bool allowsStructure;
        QString expected;
    };
    // Switch keys have the form "toneopt.<tone>.<option>". With allowsStructure false the bullets
    // clause is dropped; enabled clauses are joined by single spaces in a fixed option order,
    // whatever order the switches were set in; nothing enabled gives a null QString.
    const Case cases[] = {
        {"nothing on", {}, RephraseTone::professional, true, QString()},
        {"no structure drops bullets", {"toneopt.professional.bullets", "toneopt.professional.concise"},
            RephraseTone::professional, false, concise},
        {"structure keeps bullets first", {"toneopt.professional.concise", "toneopt.professional.bullets"},
            RephraseTone::professional, true, bullets + ' ' + concise},
        {"only bullets, no structure", {"toneopt.casual.bullets"}, RephraseTone::casual, false, QString()},
        {"another tone's switch does not leak", {"toneopt.casual.emoji"}, RephraseTone::professional, true,
            QString()},
        {"case order, not switch order", {"toneopt.imaginative.exclamations", "toneopt.imaginative.emoji"},
            RephraseTone::imaginative, false, emoji + ' ' + exclamations},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::resetDefaults();
        for (const QString& key : c.switchedOn)
            defaults().setBool(key, true);
        // A switch set for a different tone than the one asked for must not add its clause.
        EXPECT_EQ(ToneOption::enabledClauses(c.tone, c.allowsStructure), c.expected);
    }
}

TEST(SessionVocabulary, ToneOptionSwitchStoredFalseIsOff)
{
    TestSupport::resetDefaults();
    defaults().setBool(QStringLiteral("toneopt.casual.smileys"), false);
    EXPECT_EQ(ToneOption::enabledClauses(RephraseTone::casual, true), QString());
    EXPECT_EQ(ToneOption(ToneOption::smileys).key(RephraseTone::casual), QStringLiteral("toneopt.casual.smileys"));
}

TEST(SessionVocabulary, MediumFromTagIsExactAndMapsSlidesToNotes)
{
    // Medium::from matches case-sensitively, so "email" is unknown; "Slides" maps to notes; an
    // unlisted tag, an empty string and no tag at all give unknown.
    const std::pair<std::optional<QString>, Medium::Value> cases[] = {
        {QStringLiteral("Email"), Medium::email},
        {QStringLiteral("Message"), Medium::message},
        {QStringLiteral("Chat"), Medium::chat},
        {QStringLiteral("Notes"), Medium::notes},
        {QStringLiteral("Docs"), Medium::docs},
        {QStringLiteral("Browser"), Medium::browser},
        {QStringLiteral("Slides"), Medium::notes},
        {QStringLiteral("email"), Medium::unknown},
        {QStringLiteral("Search"), Medium::unknown},
        {QStringLiteral("Spreadsheet"), Medium::unknown},
        {QStringLiteral("Finance"), Medium::unknown},
        {QString(), Medium::unknown},
        {std::nullopt, Medium::unknown},
    };
    for (const auto& [tag, expected] : cases) {
        SCOPED_TRACE(tag.value_or(QStringLiteral("<none>")).toStdString());
        EXPECT_EQ(Medium::from(tag), expected);
    }
}

TEST(SessionVocabulary, SelectedModelFallsBackToTiny)
{
    // The setting stores short names and whisperVariant() adds the ".en" suffix; a stored full
    // variant such as "small.en", a wrong case, an empty string or a bool falls back to tiny.
    const std::pair<QJsonValue, QString> cases[] = {
        {QJsonValue(QJsonValue::Undefined), "tiny.en"},
        {QJsonValue("tiny"), "tiny.en"},
        {QJsonValue("base"), "base.en"},
        {QJsonValue("small"), "small.en"},
        {QJsonValue("Small"), "tiny.en"},
        {QJsonValue("small.en"), "tiny.en"},
        {QJsonValue(""), "tiny.en"},
        {QJsonValue(true), "tiny.en"},
    };
    for (const auto& [stored, variant] : cases) {
        TestSupport::resetDefaults();
        defaults().setValue(QStringLiteral("transcriptionModel"), stored);
        SCOPED_TRACE(stored.toVariant().toString().toStdString());
        EXPECT_EQ(TranscriptionModel::selected().whisperVariant(), variant);
    }
}

TEST(SessionVocabulary, RetiredModelMigratesToSmallOnceAndOthersStay)
{
    struct Case {
        QJsonValue stored;
        QJsonValue after;
        bool logs;
    };
    // Absent, empty and the three current names are left as they are and log nothing; any other
    // string, including "Base" in the wrong case, is rewritten to "small" with one log line.
    const Case cases[] = {
        {QJsonValue(QJsonValue::Undefined), QJsonValue(QJsonValue::Undefined), false},
        {QJsonValue(""), QJsonValue(""), false},
        {QJsonValue("tiny"), QJsonValue("tiny"), false},
        {QJsonValue("base"), QJsonValue("base"), false},
        {QJsonValue("small"), QJsonValue("small"), false},
        {QJsonValue("medium"), QJsonValue("small"), true},
        {QJsonValue("large-v3-turbo"), QJsonValue("small"), true},
        {QJsonValue("Base"), QJsonValue("small"), true},
    };
    for (const Case& c : cases) {
        TestSupport::resetDefaults();
        defaults().setValue(QStringLiteral("transcriptionModel"), c.stored);
        SCOPED_TRACE(c.stored.toVariant().toString().toStdString());
        // The capture starts after the value is stored, so it holds only what the migration itself
        // logs.
        TestSupport::LogCapture log;
        TranscriptionModel::migrateRetiredModelIfNeeded();
        EXPECT_EQ(defaults().value(QStringLiteral("transcriptionModel")), c.after);
        EXPECT_EQ(log.lines(),
            c.logs ? QStringList{"[KIV-STT] retired transcription model — migrating to Scribe"} : QStringList{});
        // A second start finds nothing to do.
        TestSupport::LogCapture again;
        // After the rewrite the stored value is "small", so a second run has nothing to migrate
        // and must log nothing.
        TranscriptionModel::migrateRetiredModelIfNeeded();
        EXPECT_TRUE(again.lines().isEmpty());
    }
    // An empty stored string survives the migration untouched, yet selected() still reads it as
    // tiny.
    TestSupport::resetDefaults();
    defaults().setString(QStringLiteral("transcriptionModel"), QString());
    TranscriptionModel::migrateRetiredModelIfNeeded();
    EXPECT_EQ(TranscriptionModel::selected(), TranscriptionModel::tiny) << "an empty stored value reads as tiny";
}

}  // namespace
