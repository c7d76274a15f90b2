// The cleanup pipeline on our own runtime: the synthetic checkpoint placed where the cleaner
// looks for the cleanup model, loaded without the network, and a dictation cleaned through it.
#include "LmFixtures.h"

#include "FakeSystemInfo.h"
#include "ScopedHook.h"
#include "TestSupport.h"
#include "text/CleanGuard.h"
#include "text/TextKit.h"
#include "text/TranscriptCleaner.h"
#include "text/TranscriptLayout.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

using LoadState = TranscriptCleaner::LoadState;
using Mode = TranscriptCleaner::Mode;

namespace {

// The real factory, keeping what it loads so the test can look into the model afterwards.
class RecordingFactory : public LocalLanguageModelFactory {
public:
    using LocalLanguageModelFactory::LocalLanguageModelFactory;

    std::shared_ptr<LanguageModelContainer> load(const LanguageModelConfiguration& configuration, const HubClient& hub,
                                                 const CancelToken& cancel, const Progress& progress) override
    {
        auto container = LocalLanguageModelFactory::load(configuration, hub, cancel, progress);
        std::lock_guard lock(m_lock);
        m_loaded.push_back(container);
        return container;
    }

    std::vector<std::shared_ptr<LanguageModelContainer>> loaded() const
    {
        std::lock_guard lock(m_lock);
        return m_loaded;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::shared_ptr<LanguageModelContainer>> m_loaded;
};

struct Call {
    std::optional<QString> result;
};

QCoro::Task<> collect(QCoro::Task<QString> task, Call* call) { call->result = co_await std::move(task); }

bool waitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 60000); }

class CleanerEndToEnd : public ::testing::Test {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedShared<SystemInfo>> sharedSystemInfo;

    void SetUp() override
    {
        TestSupport::resetDefaults();
        qunsetenv("CI_DISABLE_NETWORK_MONITOR");
        sharedSystemInfo.emplace(std::make_shared<FakeSystemInfo>(SystemFacts{std::nullopt, 16ull << 30, false}));

        // The hub's snapshot folder of the cleanup model, holding the synthetic checkpoint.
        const QString target = caches.path() + QStringLiteral("/models/") + TranscriptCleaner::cleanConfig().repository;
        ASSERT_TRUE(QDir().mkpath(target));
        const QString source = LmFixtures::folder(QStringLiteral("qwen2-tiny"));
        for (const QString& f : QDir(source).entryList(QDir::Files))
            ASSERT_TRUE(QFile::copy(source + QLatin1Char('/') + f, target + QLatin1Char('/') + f));
        // The fixture's 512 positions cannot hold the cleanup prompt with its examples; the
        // published model reads 32768. Nothing else depends on the figure.
        QFile config(target + QStringLiteral("/config.json"));
        ASSERT_TRUE(config.open(QIODevice::ReadOnly));
        QByteArray json = config.readAll();
        config.close();
        ASSERT_TRUE(json.contains("\"max_position_embeddings\": 512"));
        json.replace("\"max_position_embeddings\": 512", "\"max_position_embeddings\": 32768");
        ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
        config.write(json);
        config.close();

        // This processor's path, as the app runs it; the portable one where there is none.
        factory = std::make_shared<RecordingFactory>(
            2, QuantKernelSet::hasProcessorPath() ? nullptr : &QuantKernelSet::portable());
        TranscriptCleaner::Environment environment;
        environment.factory = factory;
        // A network that may not carry downloads, with no consent: any attempt to fetch would end
        // the load blocked.
        environment.networkAllowsDownloads = [] { return false; };
        environment.cachesFolder = caches.path();
        environment.hubEndpoint = QUrl(QStringLiteral("http://127.0.0.1:9"));
        cleaner = std::make_unique<TranscriptCleaner>(environment);
    }

    void TearDown() override
    {
        cleaner.reset();
        TestSupport::resetDefaults();
    }

    QString clean(const QString& text, Medium medium, float confidence = -0.3f)
    {
        calls.push_back(std::make_unique<Call>());
        Call* call = calls.back().get();
        collect(cleaner->clean(text, Mode::clean, RephraseTone::professional, medium, confidence, true, std::nullopt),
                call);
        EXPECT_TRUE(waitFor([&] { return call->result.has_value(); }));
        return call->result.value_or(QStringLiteral("<no result>"));
    }

    // The messages a cleanup of `trimmed` hands the model.
    static QList<ChatMessage> cleanMessages(const QString& trimmed, Medium medium, float confidence = -0.3f)
    {
        QList<ChatMessage> messages{{ChatMessage::Role::system,
                                     TranscriptCleaner::systemText(Mode::clean, RephraseTone::professional, medium,
                                                                   confidence, true, std::nullopt)}};
        for (const auto& [dictated, rewritten] : TranscriptCleaner::cleanExamplePairs()) {
            messages.append({ChatMessage::Role::user, dictated});
            messages.append({ChatMessage::Role::assistant, rewritten});
        }
        messages.append({ChatMessage::Role::user, trimmed});
        return messages;
    }

    QTemporaryDir caches;
    std::shared_ptr<RecordingFactory> factory;
    std::unique_ptr<TranscriptCleaner> cleaner;
    std::vector<std::unique_ptr<Call>> calls;
};

}  // namespace

TEST_F(CleanerEndToEnd, CleansADictationThroughTheLoadedModelWithoutTheNetwork)
{
    QList<LoadState> states;
    QObject::connect(cleaner.get(), &TranscriptCleaner::loadStateChanged, [&] { states.append(cleaner->loadState()); });
    TestSupport::LogCapture log;

    cleaner->preload();
    ASSERT_TRUE(waitFor([&] { return cleaner->loadState() != LoadState::loading; }));
    ASSERT_EQ(cleaner->loadState(), LoadState::ready) << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(states, (QList<LoadState>{LoadState::loading, LoadState::ready}));
    EXPECT_EQ(cleaner->cleanProgress(), std::nullopt);
    ASSERT_EQ(factory->loaded().size(), 1u);
    const std::shared_ptr<LanguageModelContainer> container = factory->loaded().front();
    LocalLanguageModel* model = LocalLanguageModelFactory::modelOf(*container);
    ASSERT_NE(model, nullptr);

    const QString dictated = QStringLiteral("  um so the meeting is moved to thursday at three  ");
    const QString trimmed = TextKit::trimWhitespaceAndNewlines(dictated);
    const QString result = clean(dictated, Medium::message);

    // What the model answers to that prompt, asked directly on the same container.
    GenerateParameters parameters;
    parameters.maxTokens = TranscriptCleaner::tokenCap(Mode::clean, Medium::message, TextKit::graphemeCount(trimmed));
    std::vector<int> prompt;
    GenerateResult direct;
    container->perform([&](LanguageModelContext& context) {
        prompt = context.prepare(cleanMessages(trimmed, Medium::message)).tokens;
        direct = context.generate({prompt}, parameters, [](int) { return TokenDisposition::more; });
    });
    // The cleaner's run left exactly this prompt in the cache: all but the last position are reused.
    EXPECT_EQ(model->reusedPrefixTokens(), int(prompt.size()) - 1);
    EXPECT_GT(int(prompt.size()), 512) << "the examples alone outgrow the fixture's own context";
    EXPECT_GT(direct.generatedTokenCount, 0);

    // The pipeline's rules over that answer: a rejected or empty answer gives the dictation back
    // untouched; an accepted one comes laid out.
    const QString answer = TranscriptCleaner::sanitize(direct.output, trimmed);
    const bool blank = TextKit::trimWhitespaceAndNewlines(answer).isEmpty();
    const std::optional<CleanGuard::Rejection> rejection =
        blank ? std::nullopt : CleanGuard::rejection(trimmed, answer);
    QStringList cleanLines;
    for (const QString& line : log.lines())
        if (line.startsWith(QLatin1String("[KIV-CLEAN]")) || line.startsWith(QLatin1String("TranscriptCleaner:")))
            cleanLines.append(line);
    if (blank || rejection) {
        EXPECT_EQ(result, dictated);
        if (rejection) {
            EXPECT_EQ(cleanLines, QStringList{QStringLiteral("[KIV-CLEAN] rejected ") + rejection->description()
                                              + QString::fromUtf8(" — using raw")});
        }
    } else {
        EXPECT_TRUE(cleanLines.isEmpty()) << cleanLines.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(result, TranscriptLayout::apply(answer, Medium::message, true));
    }
    for (const QString& line : cleanLines) {
        EXPECT_FALSE(line.contains(QLatin1String("not ready"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QLatin1String("generation failed"))) << line.toStdString();
    }

    // The next dictation starts from the same system text and examples: the cleaner's run takes
    // them from the cache, up to where the two prompts part.
    const QString next = QStringLiteral("send the report to anna before friday");
    std::vector<int> nextPrompt;
    container->perform([&](LanguageModelContext& context) {
        nextPrompt = context.prepare(cleanMessages(next, Medium::message)).tokens;
    });
    size_t shared = 0;
    while (shared < prompt.size() && shared < nextPrompt.size() && prompt[shared] == nextPrompt[shared])
        ++shared;
    ASSERT_GT(shared, prompt.size() / 2) << "the two prompts should share their long start";
    const QString second = clean(next, Medium::message);
    EXPECT_EQ(model->reusedPrefixTokens(), int(shared));
    EXPECT_FALSE(second.isEmpty());
    // Still one model, loaded once.
    EXPECT_EQ(factory->loaded().size(), 1u);
}

// The load reads the usual cleanup prompt's start ahead: the first cleanup after it reads only
// its own turn; one with other settings still takes the instructions they share.
TEST_F(CleanerEndToEnd, FirstCleanupAfterALoadReadsOnlyItsOwnTurn)
{
    struct Case {
        Medium medium;
        float confidence;
        bool usual;
    };
    for (const Case& c : {Case{Medium::unknown, 0.0f, true}, Case{Medium::message, -0.3f, false}}) {
        SCOPED_TRACE(c.usual ? "usual settings" : "other settings");
        cleaner = std::make_unique<TranscriptCleaner>(TranscriptCleaner::Environment{
            factory, [] { return false; }, {}, {}, caches.path(), QUrl(QStringLiteral("http://127.0.0.1:9"))});
        cleaner->preload();
        ASSERT_TRUE(waitFor([&] { return cleaner->loadState() != LoadState::loading; }));
        ASSERT_EQ(cleaner->loadState(), LoadState::ready);
        const std::shared_ptr<LanguageModelContainer> container = factory->loaded().back();
        LocalLanguageModel* model = LocalLanguageModelFactory::modelOf(*container);
        ASSERT_NE(model, nullptr);

        const QString dictated = QStringLiteral("send the report to anna before friday");
        clean(dictated, c.medium, c.confidence);
        const int reused = model->reusedPrefixTokens();

        std::vector<int> prompt, start;
        container->perform([&](LanguageModelContext& context) {
            prompt = context.prepare(cleanMessages(dictated, c.medium, c.confidence)).tokens;
            start = context.prepare(TranscriptCleaner::cleanPromptStart(Medium::unknown, 0.0f, std::nullopt)).tokens;
        });
        size_t shared = 0;
        while (shared < prompt.size() && shared < start.size() && prompt[shared] == start[shared])
            ++shared;
        EXPECT_EQ(reused, int(shared));
        if (c.usual) {
            // All but the dictation's turn.
            const size_t turn = prompt.size() - shared;
            EXPECT_LT(turn, size_t(dictated.size()) + 12);
        } else {
            EXPECT_GT(shared, start.size() / 3);
            EXPECT_LT(shared, start.size() - 12);
        }
    }
}

// The checkpoint whose greedy answer is known ("Kiv works."), which the end-to-end test of
// the program uses: through the real cleaner and runtime, a dictation comes back as that answer.
TEST(CleanerSpeakingCheckpoint, CleansADictationIntoItsKnownAnswer)
{
    TestSupport::resetDefaults();
    const TestSupport::ScopedShared<SystemInfo> sharedSystemInfo{std::make_shared<FakeSystemInfo>(SystemFacts{std::nullopt, 16ull << 30, false})};
    QTemporaryDir caches;
    const QString target = caches.path() + QStringLiteral("/models/") + TranscriptCleaner::cleanConfig().repository;
    ASSERT_TRUE(QDir().mkpath(target));
    const QString source = LmFixtures::folder(QStringLiteral("qwen2-speaking"));
    for (const QString& f : QDir(source).entryList(QDir::Files))
        ASSERT_TRUE(QFile::copy(source + QLatin1Char('/') + f, target + QLatin1Char('/') + f));
    TranscriptCleaner::Environment environment;
    environment.factory = std::make_shared<LocalLanguageModelFactory>(
        2, QuantKernelSet::hasProcessorPath() ? nullptr : &QuantKernelSet::portable());
    environment.networkAllowsDownloads = [] { return false; };
    environment.cachesFolder = caches.path();
    environment.hubEndpoint = QUrl(QStringLiteral("http://127.0.0.1:9"));
    {
        TranscriptCleaner cleaner(environment);
        cleaner.preload();
        ASSERT_TRUE(waitFor([&] { return cleaner.loadState() != LoadState::loading; }));
        ASSERT_EQ(cleaner.loadState(), LoadState::ready);
        Call call;
        collect(cleaner.clean(QStringLiteral("um Kiv works"), Mode::clean, RephraseTone::professional,
                    Medium::message, -0.3f, true, std::nullopt),
            &call);
        ASSERT_TRUE(waitFor([&] { return call.result.has_value(); }));
        EXPECT_EQ(*call.result, QStringLiteral("Kiv works."));
    }
    TestSupport::resetDefaults();
}
