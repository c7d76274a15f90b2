/*
 * Tests RephrasePersonalization's trimmed prompt extension and its weekly rewrite nudge. The
 * reference clock is hooked to a fixture field, and the shared Notifications is replaced by a fake
 * that records each post. nudgesAt sets the clock to each time in turn, calls considerNudge and
 * reports which of those times posted.
 */
#include "FakeNotifications.h"
#include "QtPrinters.h"
#include "ScopedHook.h"
#include "TestSupport.h"
#include "core/ReferenceClock.h"
#include "core/UserDefaults.h"
#include "vocabulary/RephrasePersonalization.h"

#include <gtest/gtest.h>
#include <optional>
#include <functional>

namespace {

const QString kExtension = QStringLiteral("rephrasePromptExtension");
const QString kLast = QStringLiteral("rephraseNudgeLastDate");

class RephrasePersonalizationTest : public ::testing::Test {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedShared<Notifications>> sharedNotifications;
    // Each ScopedHook puts the previous value back when destroyed. Being optional, the hooks are
    // emplaced in SetUp after the defaults reset.
    std::optional<TestSupport::ScopedHook<std::function<double()>>> clock;

    void SetUp() override
    {
        TestSupport::resetDefaults();
        sharedNotifications.emplace(notifications);
        // The lambda reads now on every call, so assigning now moves the clock.
        clock.emplace(&ReferenceClock::setNowForTesting, [this] { return now; });
    }
    // Nudges at the given times; answers which of them posted.
    QList<double> nudgesAt(const QList<double>& times)
    {
        QList<double> posted;
        for (double t : times) {
            now = t;
            // A time counts as nudged only if the fake's posted list grew during that call.
            const qsizetype before = notifications->posted.size();
            RephrasePersonalization::considerNudge();
            if (notifications->posted.size() > before)
                posted << t;
        }
        return posted;
    }

    std::shared_ptr<FakeNotifications> notifications = std::make_shared<FakeNotifications>();
    double now = 0;
};

TEST_F(RephrasePersonalizationTest, PromptExtensionIsTrimmed)
{
    // An unset value and whitespace-only text both give an empty string. Leading and trailing
    // whitespace is removed, and inner line breaks are kept.
    const std::pair<QJsonValue, QString> cases[] = {
        {QJsonValue(QJsonValue::Undefined), QString()},
        {QJsonValue(" \n\t "), QString()},
        {QJsonValue("\n  Sign off with Cheers.  \n"), QStringLiteral("Sign off with Cheers.")},
        {QJsonValue("Keep \n line breaks inside"), QStringLiteral("Keep \n line breaks inside")},
    };
    for (const auto& [stored, expected] : cases) {
        UserDefaults::standard().setValue(kExtension, stored);
        EXPECT_EQ(RephrasePersonalization::promptExtension(), expected);
    }
}

TEST_F(RephrasePersonalizationTest, FirstRewriteNudgesThenWaitsAWeek)
{
    const double t0 = 780000000.0;
    const double week = 604800.0;
    // t0 posts. t0+1 and t0+week−1 are too soon. Exactly a week later posts, since a full week
    // counts. Ten seconds after that is too soon, because the last date has moved on. Two weeks
    // posts. The stored last date is the latest post.
    EXPECT_EQ(nudgesAt({t0, t0 + 1, t0 + week - 1, t0 + week, t0 + week + 10, t0 + 2 * week}),
        (QList<double>{t0, t0 + week, t0 + 2 * week}));
    EXPECT_EQ(UserDefaults::standard().doubleValue(kLast), std::optional<double>(t0 + 2 * week));

    ASSERT_EQ(notifications->posted.size(), 3);
    const NotificationRequest& request = notifications->posted.first();
    EXPECT_EQ(request.identifier, QStringLiteral("rephrase-personalize"));
    EXPECT_EQ(request.title, QStringLiteral("Make Kiv sound like you"));
    EXPECT_EQ(request.body,
        QStringLiteral("Tell Kiv how you'd like your messages written — add a personal touch in Settings → Transcription → "
                       "Personalize rephrasing."));
    EXPECT_TRUE(request.categoryIdentifier.isEmpty());
}

TEST_F(RephrasePersonalizationTest, StoredLastDateIsHonoured)
{
    const double last = 700000000.0;
    UserDefaults::standard().setDouble(kLast, last);
    // With a stored last date, an hour later does not post and a full week later does.
    EXPECT_EQ(nudgesAt({last + 3600, last + 604800}), QList<double>{last + 604800});
}

TEST_F(RephrasePersonalizationTest, PersonalInstructionSilencesTheNudge)
{
    UserDefaults::standard().setString(kExtension, QStringLiteral("Use British spelling."));
    // A non-blank instruction stops every nudge, even ten weeks on, and records no date. An
    // instruction of only blanks counts as none.
    EXPECT_TRUE(nudgesAt({1000.0, 1000.0 + 10 * 604800.0}).isEmpty());
    EXPECT_FALSE(UserDefaults::standard().contains(kLast)) << "nothing is recorded while silenced";

    // Only blanks count as no instruction.
    UserDefaults::standard().setString(kExtension, QStringLiteral("  \n  "));
    EXPECT_EQ(nudgesAt({5000.0}), QList<double>{5000.0});
}

}  // namespace
