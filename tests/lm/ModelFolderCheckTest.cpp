// Whether a language-model snapshot counts as downloaded: its files must load in our runtime,
// checked on the synthetic checkpoints and on damaged copies of them.
#include "LmFixtures.h"
#include "LocalHttpServer.h"
#include "ScopedHook.h"
#include "TestSupport.h"

#include "core/CancelToken.h"
#include "core/CheckedFolders.h"
#include "lm/LocalLanguageModel.h"
#include "lm/QuantKernels.h"
#include "download/HubClient.h"
#include "text/TranscriptCleaner.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <optional>

namespace {

bool rewrite(const QString& path, const std::function<void(QByteArray&)>& change)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray bytes = file.readAll();
    file.close();
    change(bytes);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(bytes) == bytes.size();
}

bool changeConfig(const QString& folder, const char* key, const std::function<QJsonValue(const QJsonValue&)>& change)
{
    return rewrite(folder + QStringLiteral("/config.json"), [&](QByteArray& bytes) {
        QJsonObject config = QJsonDocument::fromJson(bytes).object();
        config[QLatin1String(key)] = change(config[QLatin1String(key)]);
        bytes = QJsonDocument(config).toJson();
    });
}

class ModelFolderCheck : public ::testing::Test {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedShared<LanguageModelFactory>> sharedLanguageModelFactory;

    void SetUp() override
    {
        sharedLanguageModelFactory.emplace(std::make_shared<LocalLanguageModelFactory>(1, &QuantKernelSet::portable()));
    }

    // A fresh copy of a synthetic checkpoint.
    QString copyOf(const QString& fixture)
    {
        const QString folder = root.path() + QStringLiteral("/copy%1").arg(++m_copies);
        EXPECT_TRUE(TestSupport::copyFiles(LmFixtures::folder(fixture), folder));
        return folder;
    }

    QTemporaryDir root;

private:
    int m_copies = 0;
};

}  // namespace

TEST_F(ModelFolderCheck, TheSyntheticCheckpointsAreDownloaded)
{
    for (const QString& fixture : {QStringLiteral("qwen2-tiny"), QStringLiteral("qwen3-tiny")}) {
        const QString folder = copyOf(fixture);
        EXPECT_EQ(LocalLanguageModelFactory::loadProblem(folder), std::nullopt) << fixture.toStdString();
        EXPECT_TRUE(TranscriptCleaner::modelIsDownloaded(folder)) << fixture.toStdString();
    }
}

// Every file a load reads is there, yet the folder does not load: it is not downloaded, and the
// log says so once however often it is asked.
TEST_F(ModelFolderCheck, DamagedSnapshotsAreNotDownloaded)
{
    const QString weights = QStringLiteral("/model.safetensors");
    const QString tokenizer = QStringLiteral("/tokenizer.json");
    struct Case {
        const char* name;
        const char* fixture;
        std::function<bool(const QString& folder)> damage;
    };
    const Case cases[] = {
        {"weights cut short", "qwen2-tiny",
         [&](const QString& f) { return rewrite(f + weights, [](QByteArray& b) { b.chop(b.size() / 3); }); }},
        {"weights' header garbled", "qwen2-tiny",
         [&](const QString& f) { return rewrite(f + weights, [](QByteArray& b) { b.replace(8, 24, QByteArray(24, '\x7f')); }); }},
        {"weights' header length past the file", "qwen2-tiny",
         [&](const QString& f) { return rewrite(f + weights, [](QByteArray& b) { b[6] = '\x01'; }); }},
        {"a shard the index names is cut short", "qwen3-tiny", [](const QString& f) {
             return rewrite(f + QStringLiteral("/model-00002-of-00002.safetensors"), [](QByteArray& b) { b.chop(1000); });
         }},
        {"no tokenizer", "qwen2-tiny", [&](const QString& f) { return QFile::remove(f + tokenizer); }},
        {"tokenizer not JSON", "qwen2-tiny",
         [&](const QString& f) { return rewrite(f + tokenizer, [](QByteArray& b) { b.chop(b.size() / 2); }); }},
        {"tokenizer without the chat markers", "qwen2-tiny",
         [&](const QString& f) { return rewrite(f + tokenizer, [](QByteArray& b) { b.replace("<|im_end|>", "<|im_fin|>"); }); }},
        {"configuration wider than the weights", "qwen2-tiny",
         [](const QString& f) { return changeConfig(f, "hidden_size", [](const QJsonValue& v) { return v.toInt() * 2; }); }},
        {"configuration with more layers than the weights", "qwen3-tiny",
         [](const QString& f) { return changeConfig(f, "num_hidden_layers", [](const QJsonValue& v) { return v.toInt() + 1; }); }},
        {"configuration with fewer key-value heads than the weights", "qwen2-tiny",
         [](const QString& f) { return changeConfig(f, "num_key_value_heads", [](const QJsonValue& v) { return v.toInt() / 2; }); }},
        {"configuration with a vocabulary smaller than the tokenizer", "qwen2-tiny",
         [](const QString& f) { return changeConfig(f, "vocab_size", [](const QJsonValue&) { return 64; }); }},
        {"placeholder files", "qwen2-tiny", [](const QString& f) {
             for (const QString& name : QDir(f).entryList(QDir::Files)) {
                 QFile file(f + QLatin1Char('/') + name);
                 if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write("{}") != 2)
                     return false;
             }
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = copyOf(QString::fromLatin1(c.fixture));
        ASSERT_TRUE(c.damage(folder));
        EXPECT_NE(LocalLanguageModelFactory::loadProblem(folder), std::nullopt);

        TestSupport::LogCapture log;
        EXPECT_FALSE(TranscriptCleaner::modelIsDownloaded(folder));
        EXPECT_FALSE(TranscriptCleaner::modelIsDownloaded(folder));
        int said = 0;
        for (const QString& line : log.lines())
            said += line.startsWith(QStringLiteral("LanguageModel: the model in ") + folder + QStringLiteral(" cannot be loaded ("));
        EXPECT_EQ(said, 1) << log.lines().join(QLatin1Char('\n')).toStdString();
    }
}

// Files no download makes: a FIFO (whose reader would wait for a writer for ever), a file far larger
// than any tokenizer, a link to a file elsewhere. The check refuses each without reading it.
TEST_F(ModelFolderCheck, FilesThatAreNoModelsAreRefusedUnread)
{
    QTemporaryDir elsewhere;
    const QString outside = elsewhere.filePath(QStringLiteral("tokenizer.json"));
    const struct {
        const char* name;
        const char* file;
        std::function<bool(const QString& path)> make;
        const char* problem;
    } cases[] = {
        {"tokenizer is a FIFO", "tokenizer.json",
         [](const QString& p) { return ::mkfifo(QFile::encodeName(p).constData(), 0600) == 0; }, "is not a regular file"},
        {"configuration is a FIFO", "config.json",
         [](const QString& p) { return ::mkfifo(QFile::encodeName(p).constData(), 0600) == 0; }, "is not a regular file"},
        {"weight index is a FIFO", "model.safetensors.index.json",
         [](const QString& p) { return ::mkfifo(QFile::encodeName(p).constData(), 0600) == 0; }, "is not a regular file"},
        {"tokenizer of 200 MB", "tokenizer.json", [](const QString& p) { QFile f(p); return f.open(QIODevice::WriteOnly) && f.resize(200LL << 20); },
         "is larger than a model's file can be"},
        {"tokenizer links outside the folder", "tokenizer.json",
         [&](const QString& p) { return QFile::copy(p, outside) && QFile::remove(p) && QFile::link(outside, p); },
         "links outside the model's folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = copyOf(QStringLiteral("qwen2-tiny"));
        const QString path = folder + QLatin1Char('/') + QLatin1String(c.file);
        QFile::remove(elsewhere.filePath(QStringLiteral("tokenizer.json")));
        if (QString::fromLatin1(c.name).contains(QLatin1String("FIFO")))
            QFile::remove(path);
        ASSERT_TRUE(c.make(path));
        const std::optional<QString> problem = LocalLanguageModelFactory::loadProblem(folder);
        ASSERT_TRUE(problem);
        EXPECT_TRUE(problem->contains(QLatin1String(c.problem))) << problem->toStdString();
    }

    // A link to another file of the folder is as good as the file.
    const QString folder = copyOf(QStringLiteral("qwen2-tiny"));
    ASSERT_TRUE(QFile::rename(folder + QStringLiteral("/tokenizer.json"), folder + QStringLiteral("/tokenizer.real")));
    ASSERT_TRUE(QFile::link(folder + QStringLiteral("/tokenizer.real"), folder + QStringLiteral("/tokenizer.json")));
    EXPECT_EQ(LocalLanguageModelFactory::loadProblem(folder), std::nullopt);
}

// Each dictation's start asks whether the rewriting model is there. That answer never parses the
// files on the asking (main) thread: until the check has run for the files as they are, it is
// "no", and the check runs on the thread pool for the next asker.
TEST_F(ModelFolderCheck, TheKnownAnswerLeavesTheCheckToTheThreadPool)
{
    CheckedFolders::forget();
    const QString folder = copyOf(QStringLiteral("qwen2-tiny"));
    EXPECT_FALSE(TranscriptCleaner::modelIsKnownDownloaded(folder));
    EXPECT_TRUE(QTest::qWaitFor([&] { return TranscriptCleaner::modelIsKnownDownloaded(folder); }, 20000));

    // Changed files are not known until they were checked again; then they are no model.
    ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/tokenizer.json")));
    ASSERT_TRUE(QFile::copy(LmFixtures::folder(QStringLiteral("qwen2-tiny")) + QStringLiteral("/config.json"),
        folder + QStringLiteral("/tokenizer.json")));
    EXPECT_FALSE(TranscriptCleaner::modelIsKnownDownloaded(folder));
    EXPECT_TRUE(QTest::qWaitFor([&] { return CheckedFolders::known(folder).has_value(); }, 20000));
    EXPECT_FALSE(TranscriptCleaner::modelIsKnownDownloaded(folder));
}

// A complete snapshot that does not load is fetched again when the model is loaded: the files
// that no longer match their check are replaced, and the model loads.
TEST_F(ModelFolderCheck, LoadingADamagedSnapshotFetchesItAgain)
{
    LocalHttpServer server;
    ASSERT_TRUE(server.listen());
    const QString repository = QStringLiteral("test/qwen2-tiny");
    const QString source = LmFixtures::folder(QStringLiteral("qwen2-tiny"));
    QByteArray listing = "[";
    for (const QString& name : QDir(source).entryList(QDir::Files)) {
        const QByteArray data = LmFixtures::read(source + QLatin1Char('/') + name);
        server.routeRanged(QStringLiteral("/%1/resolve/main/%2").arg(repository, name), data);
        if (listing.size() > 1)
            listing += ',';
        listing += R"({"type":"file","path":")" + name.toUtf8() + R"(","size":)" + QByteArray::number(data.size())
            + R"(,"lfs":{"oid":")" + QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex()
            + R"(","size":)" + QByteArray::number(data.size()) + "}}";
    }
    server.route(QStringLiteral("/api/models/%1/tree/main").arg(repository), LocalHttpServer::Response::ok(listing + "]"));

    const HubClient hub(root.path(), server.url());
    const QString folder = hub.snapshotFolder(repository);
    ASSERT_TRUE(TestSupport::copyFiles(source, folder));
    ASSERT_TRUE(rewrite(folder + QStringLiteral("/model.safetensors"), [](QByteArray& b) { b.chop(b.size() / 3); }));
    ASSERT_FALSE(TranscriptCleaner::modelIsDownloaded(folder));

    LanguageModelConfiguration configuration;
    configuration.repository = repository;
    LocalLanguageModelFactory factory(1, &QuantKernelSet::portable());
    EXPECT_NE(factory.load(configuration, hub, CancelToken(), {}), nullptr);
    EXPECT_EQ(server.count("GET", QStringLiteral("/%1/resolve/main/model.safetensors").arg(repository)), 1);
    EXPECT_TRUE(TranscriptCleaner::modelIsDownloaded(folder));
}
