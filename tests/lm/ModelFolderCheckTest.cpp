// Whether a language-model snapshot counts as downloaded: its files must load in our runtime,
// checked on the synthetic checkpoints and on damaged copies of them.
#include "LmFixtures.h"
#include "LocalHttpServer.h"
#include "TestSupport.h"

#include "core/CancelToken.h"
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
#include <gtest/gtest.h>

#include <functional>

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
    void SetUp() override
    {
        LanguageModelFactory::setShared(std::make_shared<LocalLanguageModelFactory>(1, &QuantKernelSet::portable()));
    }
    void TearDown() override { LanguageModelFactory::setShared(nullptr); }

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
