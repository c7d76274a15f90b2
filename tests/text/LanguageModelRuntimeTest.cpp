/*
 * Tests the language-model gate and the fake runtime the pipeline tests rely on. canRun needs a
 * processor path and, when both figures are known, a memory need no larger than physical memory.
 * With no runtime shared, a load fails before any download. FakeLanguageModelRuntime replays
 * queued answers token by token, honours stop callbacks, token caps and mid-generation failures,
 * and applies queued load outcomes and folder checks.
 */
#include "FakeLanguageModelRuntime.h"
#include "FakeSystemInfo.h"
#include "ScopedHook.h"
#include "download/DownloadError.h"
#include "lm/LanguageModelRuntime.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

constexpr qint64 kGiB = 1073741824;

// Only the repository is set, which is the key the fake uses for memory needs and queued loads.
LanguageModelConfiguration model(const char* repository)
{
    LanguageModelConfiguration c;
    c.repository = QString::fromLatin1(repository);
    return c;
}

}  // namespace

// The gate: a processor path, and the model within the machine's memory when both are known.
TEST(LanguageModelFactory, CanRunNeedsAProcessorPathAndEnoughMemory)
{
    struct Case {
        bool path;
        qint64 need;       // -1: unknown
        quint64 memory;    // 0: unknown
        bool expected;
    };
    // With 8 GiB reported, a need of exactly 8 GiB runs and one byte more does not. An unknown
    // need or memory figure skips the comparison, while a missing processor path refuses in every
    // row.
    const Case cases[] = {
        {true, 2 * kGiB, 8 * kGiB, true},
        {true, 8 * kGiB, 8 * kGiB, true},
        {true, 8 * kGiB + 1, 8 * kGiB, false},
        {true, -1, 8 * kGiB, true},
        {true, 2 * kGiB, 0, true},
        {false, 2 * kGiB, 8 * kGiB, false},
        {false, -1, 0, false},
    };
    auto info = std::make_shared<FakeSystemInfo>();
    // Sharing the fake SystemInfo lets each row's memory figure reach canRun.
    const TestSupport::ScopedShared<SystemInfo> sharedSystemInfo{info};
    for (const Case& c : cases) {
        FakeLanguageModelRuntime runtime;
        runtime.setProcessorPath(c.path);
        if (c.need >= 0)
            runtime.setMemoryNeed(QStringLiteral("org/m"), c.need);
        info->reported.physicalMemory = c.memory;
        EXPECT_EQ(runtime.canRun(model("org/m")), c.expected) << c.path << " " << c.need << " " << c.memory;
    }
}

// Until a runtime is installed nothing can run, and a load fails before the hub is asked.
TEST(LanguageModelFactory, TheUnavailableRuntimeFailsBeforeAnyDownload)
{
    // Sharing null leaves shared() returning a runtime with no processor path.
    const TestSupport::ScopedShared<LanguageModelFactory> none{nullptr};
    LanguageModelFactory& factory = LanguageModelFactory::shared();
    EXPECT_FALSE(factory.hasProcessorPath());
    EXPECT_FALSE(factory.canRun(model("mlx-community/Qwen2.5-1.5B-Instruct-4bit")));
    QTemporaryDir root;
    // An endpoint nobody answers: a download attempt would fail with a transport error instead.
    const HubClient hub(root.path(), QUrl(QStringLiteral("http://127.0.0.1:9")));
    try {
        factory.load(model("mlx-community/Qwen2.5-1.5B-Instruct-4bit"), hub, {}, {});
        FAIL() << "load succeeded";
    } catch (const LanguageModelError& e) {
        EXPECT_EQ(e.description(), QStringLiteral("The language models cannot run on this computer."));
    }
    // The missing models folder under the hub root shows that the hub was never asked.
    EXPECT_FALSE(QDir(root.path() + QStringLiteral("/models")).exists());

    auto fake = std::make_shared<FakeLanguageModelRuntime>();
    const TestSupport::ScopedShared<LanguageModelFactory> sharedLanguageModelFactory{fake};
    EXPECT_EQ(&LanguageModelFactory::shared(), fake.get());
    LanguageModelFactory::setShared(nullptr);
    EXPECT_FALSE(LanguageModelFactory::shared().hasProcessorPath());
}

// The fake honours the interface the pipeline relies on: exclusive use, a stop at the token the
// callback refuses, the token cap, and a failure part-way.
TEST(FakeLanguageModelRuntime, GeneratesTokenByTokenAndStopsWhereAsked)
{
    FakeLanguageModelRuntime runtime;
    QTemporaryDir root;
    auto container = runtime.load(model("org/m"), HubClient(root.path()), {}, {});
    ASSERT_TRUE(container);
    // Each generate call takes the next queued answer, so the two full answers serve the stopped
    // and capped calls and the failing answer serves the third.
    runtime.queueAnswer({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    runtime.queueAnswer({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    FakeLanguageModelRuntime::Answer failing;
    failing.tokens = {QStringLiteral("x"), QStringLiteral("y")};
    failing.throwAfter = 1;
    runtime.queueAnswer(failing);

    GenerateResult stopped, capped;
    container->perform([&](LanguageModelContext& context) {
        const LanguageModelInput input = context.prepare({{ChatMessage::Role::user, QStringLiteral("hi")}});
        GenerateParameters p;
        int seen = 0;
        // The callback refuses the second token, and the output still ends with it, giving "ab".
        stopped = context.generate(input, p, [&](int) { return ++seen == 2 ? TokenDisposition::stop : TokenDisposition::more; });
        p.maxTokens = 1;
        capped = context.generate(input, p, {});
        // The failing answer yields one token and then throws; that call is still recorded.
        EXPECT_THROW(context.generate(input, GenerateParameters{}, {}), LanguageModelError);
    });
    EXPECT_EQ(stopped.output, QStringLiteral("ab"));
    EXPECT_EQ(stopped.stopReason, GenerateResult::StopReason::stopped);
    EXPECT_EQ(capped.output, QStringLiteral("a"));
    EXPECT_EQ(capped.stopReason, GenerateResult::StopReason::maxTokens);
    ASSERT_EQ(runtime.generations().size(), 3);
    EXPECT_EQ(runtime.generations().at(0).messages.at(0).content, QStringLiteral("hi"));
    EXPECT_EQ(runtime.generations().at(2).tokensGenerated, 1);

    FakeLanguageModelRuntime::LoadOutcome offline;
    offline.kind = FakeLanguageModelRuntime::LoadOutcome::Kind::offline;
    offline.message = QStringLiteral("paused");
    // Makes the following load of this repository throw a DownloadError of the queued kind instead
    // of returning a container.
    runtime.queueLoad(QStringLiteral("org/m"), offline);
    try {
        runtime.load(model("org/m"), HubClient(root.path()), {}, {});
        FAIL() << "load succeeded";
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::offline);
    }
}

TEST(FakeLanguageModelRuntime, LoadFolderRefusesMissingOrDamagedFiles)
{
    FakeLanguageModelRuntime runtime;
    QTemporaryDir folder;
    const QDir dir(folder.path());
    auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    // An empty folder is refused, and so is a config.json that does not parse, even when weights
    // are present.
    EXPECT_THROW(runtime.loadFolder(folder.path(), model("org/m"), {}), LanguageModelError);
    write(QStringLiteral("config.json"), "{not json");
    write(QStringLiteral("model.safetensors"), "x");
    EXPECT_THROW(runtime.loadFolder(folder.path(), model("org/m"), {}), LanguageModelError);
    // With parseable config and weights the load succeeds, and its progress ends at 1.0.
    write(QStringLiteral("config.json"), "{}");
    double last = -1;
    EXPECT_TRUE(runtime.loadFolder(folder.path(), model("org/m"), [&](double f) { last = f; }));
    EXPECT_EQ(last, 1.0);
}
