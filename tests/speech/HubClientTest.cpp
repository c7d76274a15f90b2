// The hub client against a scripted HTTP server on 127.0.0.1.
#include "LocalHttpServer.h"
#include "ModelTestSupport.h"

#include "speech/DownloadError.h"
#include "speech/HubClient.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>
#include <gtest/gtest.h>

using namespace ModelTest;
using Response = LocalHttpServer::Response;
using RemoteFile = HubClient::RemoteFile;

namespace {

const QString repo = QStringLiteral("openai/whisper-tiny.en");

QString resolvePath(const QString& file)
{
    return QStringLiteral("/") + repo + QStringLiteral("/resolve/main/") + file;
}

class HubClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid() && temp.isValid());
        ASSERT_TRUE(server.listen());
        tempEnv.emplace("TMPDIR", temp.path().toUtf8());
        for (const ZipEntry& file : modelFiles())
            server.routeRanged(resolvePath(file.name), file.data);
    }

    HubClient client() const { return HubClient(root.path(), server.url()); }
    QString snapshot() const { return root.path() + QStringLiteral("/models/") + repo; }
    QList<RemoteFile> filesWithSizes() const
    {
        QList<RemoteFile> files;
        for (const ZipEntry& file : modelFiles())
            files.append({file.name, file.data.size()});
        return files;
    }
    Outcome<QString> download(const QList<RemoteFile>& files, CancelToken cancel = {},
                              HubClient::Progress progress = {})
    {
        return await(client().download(repo, files, QStringLiteral("main"), cancel, progress));
    }
    QStringList partialFiles() const
    {
        QStringList found;
        QDirIterator it(snapshot() + QStringLiteral("/.cache"), {QStringLiteral("*.incomplete")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found.append(QFileInfo(it.next()).fileName());
        return found;
    }
    int gets() const
    {
        int n = 0;
        for (const auto& request : server.requests())
            n += request.method == "GET";
        return n;
    }

    QTemporaryDir root;
    QTemporaryDir temp;
    LocalHttpServer server;
    std::optional<ScopedEnv> tempEnv;
};

TEST(HubClientNamesTest, OnlySafeNamesBecomePaths)
{
    struct Case {
        QString text;
        bool repo, revision, path;
    };
    const QList<Case> cases = {
        {QStringLiteral("openai/whisper-tiny.en"), true, false, true},
        {QStringLiteral("mlx-community/Qwen2.5-1.5B-Instruct-4bit"), true, false, true},
        {QStringLiteral("main"), false, true, true},
        {QStringLiteral("config.json"), false, true, true},
        {QStringLiteral("onnx/encoder.onnx"), true, false, true},
        {QStringLiteral("../etc"), false, false, false},
        {QStringLiteral("a/../b"), false, false, false},
        {QStringLiteral("a/b/c"), false, false, true},
        {QStringLiteral("/abs/path"), false, false, false},
        {QStringLiteral("a//b"), false, false, false},
        {QStringLiteral("./a"), false, false, false},
        {QStringLiteral(".cache/huggingface/x"), false, false, false},
        {QStringLiteral("a\\b"), false, false, false},
        {QStringLiteral("tab\there"), false, false, false},
        {QStringLiteral("org/"), false, false, false},
        {QStringLiteral("org/na..me"), false, false, true},
        {QString(), false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HubClient::isValidRepositoryId(c.text), c.repo) << c.text.toStdString();
        EXPECT_EQ(HubClient::isValidRevision(c.text), c.revision) << c.text.toStdString();
        EXPECT_EQ(HubClient::isSafeFilePath(c.text), c.path) << c.text.toStdString();
    }
    EXPECT_TRUE(HubClient(QStringLiteral("/r")).snapshotFolder(QStringLiteral("../x")).isEmpty());
}

TEST(HubClientNamesTest, AddressesAndFolders)
{
    const HubClient client(QStringLiteral("/data/hub"), QUrl(QStringLiteral("http://127.0.0.1:8/mirror/")));
    EXPECT_EQ(client.fileURL(repo, QStringLiteral("sub dir/model.safetensors")).toString(QUrl::FullyEncoded),
              QStringLiteral("http://127.0.0.1:8/mirror/openai/whisper-tiny.en/resolve/main/sub%20dir/model.safetensors"));
    EXPECT_EQ(client.snapshotFolder(repo), QStringLiteral("/data/hub/models/openai/whisper-tiny.en"));
    EXPECT_EQ(client.partialFile(repo, QStringLiteral("config.json")),
              QStringLiteral("/data/hub/models/openai/whisper-tiny.en/.cache/huggingface/download/config.json.incomplete"));
    EXPECT_EQ(HubClient::whisperRepository(QStringLiteral("small.en")), QStringLiteral("openai/whisper-small.en"));

    {
        ScopedEnv env("KIV_HF_ENDPOINT", "http://127.0.0.1:9");
        EXPECT_EQ(HubClient::defaultEndpoint(), QUrl(QStringLiteral("http://127.0.0.1:9")));
    }
    for (const QByteArray& value : {QByteArray(), QByteArray("file:///x"), QByteArray("nonsense")}) {
        ScopedEnv env("KIV_HF_ENDPOINT", value);
        EXPECT_EQ(HubClient::defaultEndpoint(), QUrl(QStringLiteral("https://huggingface.co"))) << value.constData();
    }
}

TEST_F(HubClientTest, FetchesTheWhisperFilesAndReusesThem)
{
    QList<double> fractions;
    const Outcome<QString> first = download(HubClient::whisperModelFiles(), {}, [&](double f) { fractions.append(f); });
    ASSERT_EQ(first.value.value_or(QString()), snapshot()) << errorText(first).toStdString();
    for (const ZipEntry& file : modelFiles())
        EXPECT_EQ(readFile(snapshot() + QLatin1Char('/') + file.name), file.data) << file.name.toStdString();
    EXPECT_TRUE(partialFiles().isEmpty());
    EXPECT_EQ(gets(), 3);
    ASSERT_FALSE(fractions.isEmpty());
    for (qsizetype i = 1; i < fractions.size(); ++i)
        EXPECT_LE(fractions[i - 1], fractions[i]);
    EXPECT_EQ(fractions.last(), 1.0);

    // Complete files are used again without asking the server, even when it would refuse.
    const Outcome<QString> second = download(HubClient::whisperModelFiles());
    EXPECT_TRUE(second.value) << errorText(second).toStdString();
    EXPECT_EQ(gets(), 3);
    EXPECT_TRUE(client().hasFiles(repo, {QStringLiteral("config.json"), QStringLiteral("tokenizer.json")}));
}

TEST_F(HubClientTest, PartialFilesAreResumedOrRestarted)
{
    const QByteArray weights = modelFiles().at(1).data;
    struct Case {
        const char* name;
        QByteArray partial;
        bool serverHonoursRanges;
        QByteArray expectedRange;  // "" when no Range header may be sent
    };
    const QList<Case> cases = {
        {"resumed", weights.left(1000), true, "bytes=1000-"},
        {"server sends it whole", weights.left(1000), false, "bytes=1000-"},
        {"longer than the file", weights + "junk", true, "bytes=3004-"},
        {"empty partial", QByteArray(), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(snapshot()).removeRecursively();
        const QString partial = client().partialFile(repo, QStringLiteral("model.safetensors"));
        ASSERT_TRUE(writeFile(partial, c.partial));
        QList<QByteArray> ranges;
        const bool honour = c.serverHonoursRanges;
        server.route(resolvePath(QStringLiteral("model.safetensors")), [&, honour](const LocalHttpServer::Request& r) {
            ranges.append(r.header("range"));
            return honour ? LocalHttpServer::ranged(weights, r) : Response::ok(weights);
        });
        const Outcome<QString> outcome = download({{QStringLiteral("model.safetensors"), weights.size()}});
        ASSERT_TRUE(outcome.value) << errorText(outcome).toStdString();
        EXPECT_EQ(readFile(snapshot() + QStringLiteral("/model.safetensors")), weights);
        EXPECT_FALSE(QFileInfo::exists(partial));
        ASSERT_FALSE(ranges.isEmpty());
        EXPECT_EQ(ranges.first(), c.expectedRange);
    }
}

TEST_F(HubClientTest, FailuresLeaveNoFinishedFile)
{
    struct Case {
        const char* name;
        Response response;
        DownloadError::Kind kind;
        int status;
        qint64 partialKept;  // bytes left for a later resume; -1: no partial file
    };
    Response shortBody = Response::ok(QByteArray(60, 's'));
    shortBody.announcedLength = 100;
    const QList<Case> cases = {
        {"missing", Response::withStatus(404, "Entry not found"), DownloadError::Kind::http, 404, -1},
        {"server error", Response::withStatus(500), DownloadError::Kind::http, 500, -1},
        // A file of the wrong size would be resumed forever: it is dropped.
        {"wrong size", Response::ok(QByteArray(90, 'w')), DownloadError::Kind::transport, 0, -1},
        {"cut short", shortBody, DownloadError::Kind::transport, 0, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(snapshot()).removeRecursively();
        server.route(resolvePath(QStringLiteral("config.json")), c.response);
        const Outcome<QString> outcome = download({{QStringLiteral("config.json"), 100}});
        const auto error = errorAs<DownloadError>(outcome);
        ASSERT_TRUE(error) << errorText(outcome).toStdString();
        EXPECT_EQ(error->kind(), c.kind) << error->what();
        EXPECT_EQ(error->status(), c.status);
        EXPECT_FALSE(QFileInfo::exists(snapshot() + QStringLiteral("/config.json")));
        const QFileInfo partial(client().partialFile(repo, QStringLiteral("config.json")));
        EXPECT_EQ(partial.exists() ? partial.size() : -1, c.partialKept);
    }
}

TEST_F(HubClientTest, CancelledTransferKeepsItsBytesForNextTime)
{
    const QByteArray weights = modelFiles().at(1).data;
    Response stalled = Response::ok(weights);
    stalled.chunkSize = 500;
    stalled.stallAfter = 1500;
    server.route(resolvePath(QStringLiteral("model.safetensors")), stalled);

    CancelToken cancel;
    const QString partial = client().partialFile(repo, QStringLiteral("model.safetensors"));
    // Half the file has arrived when the fraction reaches 0.5; the rest never comes.
    const Outcome<QString> outcome = download({{QStringLiteral("model.safetensors"), weights.size()}}, cancel,
                                              [&](double fraction) {
                                                  if (fraction >= 0.5)
                                                      cancel.cancel();
                                              });
    const auto error = errorAs<DownloadError>(outcome);
    ASSERT_TRUE(error) << errorText(outcome).toStdString();
    EXPECT_EQ(error->kind(), DownloadError::Kind::cancelled);
    EXPECT_EQ(readFile(partial), weights.left(1500));
    EXPECT_FALSE(QFileInfo::exists(snapshot() + QStringLiteral("/model.safetensors")));

    server.routeRanged(resolvePath(QStringLiteral("model.safetensors")), weights);
    const Outcome<QString> resumed = download({{QStringLiteral("model.safetensors"), weights.size()}});
    ASSERT_TRUE(resumed.value) << errorText(resumed).toStdString();
    EXPECT_EQ(server.requests().last().header("range"), "bytes=1500-");
    EXPECT_EQ(readFile(snapshot() + QStringLiteral("/model.safetensors")), weights);
}

TEST_F(HubClientTest, RefusedNetworkOnlyMattersForMissingFiles)
{
    HubClient refusing = client();
    refusing.setNetworkAllowed([] { return false; });
    {
        ScopedEnv monitor("CI_DISABLE_NETWORK_MONITOR", "0");
        const auto error = errorAs<DownloadError>(await(refusing.download(repo, HubClient::whisperModelFiles())));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), DownloadError::Kind::offline);
        EXPECT_TRUE(server.requests().isEmpty());
        EXPECT_EQ(errorAs<DownloadError>(await(refusing.listFiles(repo, QStringLiteral("main"))))->kind(),
                  DownloadError::Kind::offline);
    }
    {
        ScopedEnv monitor("CI_DISABLE_NETWORK_MONITOR", "1");
        EXPECT_TRUE(await(refusing.download(repo, HubClient::whisperModelFiles())).value);
    }
    ScopedEnv monitor("CI_DISABLE_NETWORK_MONITOR", "0");
    const int before = gets();
    const Outcome<QString> local = await(refusing.download(repo, HubClient::whisperModelFiles()));
    EXPECT_EQ(local.value.value_or(QString()), snapshot());
    EXPECT_EQ(gets(), before);
}

TEST_F(HubClientTest, ListingGivesFilesWithTheirSizes)
{
    const QByteArray listing = R"([
        {"type":"directory","path":"onnx","oid":"1"},
        {"type":"file","path":"config.json","size":1234},
        {"type":"file","path":"model.safetensors","size":135,"lfs":{"oid":"abc","size":151061672,"pointerSize":135}},
        {"type":"file","path":"onnx/encoder.onnx"}
    ])";
    server.route(QStringLiteral("/api/models/") + repo + QStringLiteral("/tree/main"), Response::ok(listing));
    const Outcome<QList<RemoteFile>> outcome = await(client().listFiles(repo, QStringLiteral("main")));
    ASSERT_TRUE(outcome.value) << errorText(outcome).toStdString();
    const QList<RemoteFile> expected = {{QStringLiteral("config.json"), 1234},
                                        {QStringLiteral("model.safetensors"), 151061672},
                                        {QStringLiteral("onnx/encoder.onnx"), -1}};
    EXPECT_EQ(*outcome.value, expected);
    EXPECT_EQ(server.requests().last().query, QStringLiteral("recursive=true"));

    struct Case {
        const char* name;
        Response response;
        DownloadError::Kind kind;
    };
    const QList<Case> bad = {
        {"climbing name", Response::ok(R"([{"type":"file","path":"../../outside","size":1}])"), DownloadError::Kind::unsafeName},
        {"reserved folder", Response::ok(R"([{"type":"file","path":".cache/x","size":1}])"), DownloadError::Kind::unsafeName},
        {"not a listing", Response::ok("{\"error\":1}"), DownloadError::Kind::transport},
        {"unknown repository", Response::withStatus(404, "{}"), DownloadError::Kind::http},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        server.route(QStringLiteral("/api/models/") + repo + QStringLiteral("/tree/main"), c.response);
        const auto error = errorAs<DownloadError>(await(client().listFiles(repo, QStringLiteral("main"))));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind) << error->what();
    }
    // Unsafe names given by a caller are refused before any request.
    const int before = int(server.requests().size());
    for (const QString& path : {QStringLiteral("../x"), QStringLiteral("/etc/passwd")}) {
        const auto error = errorAs<DownloadError>(download({{path, 1}}));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), DownloadError::Kind::unsafeName);
    }
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(HubClientTest, BlockingFormWorksFromAWorkerThread)
{
    const HubClient worker = client();
    QThread* callerThread = nullptr;
    QThread* progressThread = nullptr;
    QFuture<QString> future = QtConcurrent::run([&] {
        callerThread = QThread::currentThread();
        return worker.downloadBlocking(repo, HubClient::whisperModelFiles(), QStringLiteral("main"), {},
                                       [&](double) { progressThread = QThread::currentThread(); });
    });
    // The server lives on this thread: keep its loop turning while the worker waits.
    ASSERT_TRUE(waitUntil([&] { return future.isFinished(); }));
    EXPECT_EQ(future.result(), snapshot());
    EXPECT_NE(callerThread, QThread::currentThread());
    EXPECT_EQ(progressThread, callerThread);
    EXPECT_EQ(readFile(snapshot() + QStringLiteral("/tokenizer.json")), modelFiles().at(2).data);

    QFuture<void> failing = QtConcurrent::run([&] {
        EXPECT_THROW(worker.downloadBlocking(repo, {{QStringLiteral("absent.bin")}}), DownloadError);
    });
    ASSERT_TRUE(waitUntil([&] { return failing.isFinished(); }));
}

}  // namespace
