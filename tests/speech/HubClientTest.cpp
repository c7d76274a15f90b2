// The hub client against a scripted HTTP server on 127.0.0.1.
#include "LocalHttpServer.h"
#include "ModelTestSupport.h"
#include "TestSupport.h"

#include "download/DownloadError.h"
#include "download/HubClient.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QLockFile>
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

// Every server path and snapshot folder in these tests is built from this repository.
const QString repo = QStringLiteral("openai/whisper-tiny.en");

// Follows the layout fileURL produces: "config.json" is served at
// "/openai/whisper-tiny.en/resolve/main/config.json".
QString resolvePath(const QString& file)
{
    return QStringLiteral("/") + repo + QStringLiteral("/resolve/main/") + file;
}

// Lower-case hex SHA-256 of the content, the form the listing and the X-Linked-Etag cases carry.
QString sha256Of(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// Git's blob id is the SHA-1 over "blob ", the decimal size, a zero byte and then the content. For
// example, the 3-byte "abc" is hashed as "blob 3\0abc".
QString gitOidOf(const QByteArray& data)
{
    return QString::fromLatin1(
        QCryptographicHash::hash("blob " + QByteArray::number(data.size()) + '\0' + data, QCryptographicHash::Sha1).toHex());
}

// Builds a tree listing in the hub's shape for the given files, for listFiles() and fetch() to
// read.
QByteArray listingOf(const QList<ZipEntry>& files)
{
    // Small files carry their git id; the weights are stored apart with their SHA-256.
    QByteArray json = "[";
    for (const ZipEntry& file : files) {
        // Every entry but the first is preceded by a comma: only "[" has been written while json
        // is one byte long.
        if (json.size() > 1)
            json += ',';
        json += "{\"type\":\"file\",\"path\":\"" + file.name.toUtf8() + "\",\"size\":" + QByteArray::number(file.data.size());
        // A .safetensors entry gets a placeholder 40-character oid for its pointer, plus an lfs
        // block holding its SHA-256 and real size.
        if (file.name.endsWith(QLatin1String(".safetensors")))
            json += ",\"oid\":\"" + QByteArray(40, 'e') + "\",\"lfs\":{\"oid\":\"" + sha256Of(file.data).toLatin1()
                + "\",\"size\":" + QByteArray::number(file.data.size()) + ",\"pointerSize\":134}}";
        else
            json += ",\"oid\":\"" + gitOidOf(file.data).toLatin1() + "\"}";
    }
    return json + "]";
}

// root holds the client's folders, and TMPDIR points at the second temporary folder while the
// fixture lives. Every model file is served with range support, so resumed requests can be
// answered.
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

    // Builds a new client on each call, rooted in the temporary folder and aimed at the local
    // server.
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
    // Lists every *.incomplete file under the snapshot's .cache folder, at any depth. An empty
    // list means nothing is left to resume.
    QStringList partialFiles() const
    {
        QStringList found;
        QDirIterator it(snapshot() + QStringLiteral("/.cache"), {QStringLiteral("*.incomplete")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found.append(QFileInfo(it.next()).fileName());
        return found;
    }
    // Counts only GET requests; each matching request adds one through the bool.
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

// The three columns are: valid repository id, valid revision, safe file path. A repository id has
// two non-empty parts, so onnx/encoder.onnx passes but a/b/c and "org/" fail. A revision has no
// slash. Paths refuse "..", "." and empty segments, a leading slash, a backslash, a tab and the
// .cache folder. ".." inside a name, as in na..me, is fine. The empty string fails all three.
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
    // A repository id that climbs out gives an empty snapshot folder.
    EXPECT_TRUE(HubClient(QStringLiteral("/r")).snapshotFolder(QStringLiteral("../x")).isEmpty());
}

TEST(HubClientNamesTest, AddressesAndFolders)
{
    // The endpoint carries a path of its own. fileURL appends the repository, "resolve", the
    // revision and the file after it, and encodes the space as %20.
    const HubClient client(QStringLiteral("/data/hub"), QUrl(QStringLiteral("http://127.0.0.1:8/mirror/")));
    EXPECT_EQ(client.fileURL(repo, QStringLiteral("sub dir/model.safetensors")).toString(QUrl::FullyEncoded),
              QStringLiteral("http://127.0.0.1:8/mirror/openai/whisper-tiny.en/resolve/main/sub%20dir/model.safetensors"));
    EXPECT_EQ(client.snapshotFolder(repo), QStringLiteral("/data/hub/models/openai/whisper-tiny.en"));
    EXPECT_EQ(client.partialFile(repo, QStringLiteral("config.json")),
              QStringLiteral("/data/hub/models/openai/whisper-tiny.en/.cache/huggingface/download/config.json.incomplete"));
    // whisperRepository prefixes "openai/whisper-" to the model name.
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

// Three GETs fetch the three model files. The reported fractions never go down, end at exactly
// 1.0, and leave no partial file behind. A second download of the same files sends no request,
// because the finished files are reused.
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

// The weights are 3000 bytes: the "longer than the file" partial is the whole file plus the 4-byte
// "junk", and its Range asks from 3004. A server that ignores Range and answers 200 with the whole
// file must still leave exactly the file. An empty partial sends no Range at all. Every case ends
// with the full file and no partial.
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
        // honour is copied into the handler so that it does not depend on the loop's c.
        const bool honour = c.serverHonoursRanges;
        server.route(resolvePath(QStringLiteral("model.safetensors")), [&, honour](const LocalHttpServer::Request& r) {
            ranges.append(r.header("range"));
            return honour ? LocalHttpServer::ranged(weights, r) : Response::ok(weights);
        });
        const Outcome<QString> outcome = download({{QStringLiteral("model.safetensors"), weights.size()}});
        ASSERT_TRUE(outcome.value) << errorText(outcome).toStdString();
        EXPECT_EQ(readFile(snapshot() + QStringLiteral("/model.safetensors")), weights);
        // The finished file replaces the partial, leaving nothing to resume.
        EXPECT_FALSE(QFileInfo::exists(partial));
        ASSERT_FALSE(ranges.isEmpty());
        EXPECT_EQ(ranges.first(), c.expectedRange);
    }
}

// A 404 or 500 is an HTTP error carrying that status, with no partial kept. 90 bytes where 100
// were listed is a transport error, and the partial is dropped. An answer that announces 100 bytes
// but stops after 60 keeps those 60 for a later resume. The value -1 stands for no partial file.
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

// The 3000-byte weights are sent 500 at a time. The callback cancels at half, which leaves a
// cancelled error, a 1500-byte partial and no finished file. A later download with ranges served
// asks for "bytes=1500-" and completes the file.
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

// The client's network check always refuses. With CI_DISABLE_NETWORK_MONITOR at "0" the refusal
// holds: download and listFiles fail as offline, and the server sees no request. At "1" the check
// is ignored and the files are fetched. Back at "0", the files are now local, so the download
// succeeds with no new GET.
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

// Directories are skipped. An lfs entry's real size (151061672) wins over its pointer's 135. A
// file with no size gets -1. The listing is requested recursively.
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
    // Names that climb out or enter .cache are unsafe. A JSON object instead of an array is a
    // transport error. An unknown repository's 404 is an HTTP error.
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
    // These paths are refused as unsafe before anything is sent, so the request count stays the
    // same.
    for (const QString& path : {QStringLiteral("../x"), QStringLiteral("/etc/passwd")}) {
        const auto error = errorAs<DownloadError>(download({{path, 1}}));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), DownloadError::Kind::unsafeName);
    }
    EXPECT_EQ(server.requests().size(), before);
}

// downloadBlocking runs on a QtConcurrent worker and returns the snapshot folder. The progress
// callback runs on that same worker thread. A file the server does not route makes the call throw
// DownloadError.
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

// Each size is put into a one-file listing. -2 marks a listing that must be refused as a transport
// error, and -1 an unknown size. 0, 151061672 and 9007199254740992 (2^53) are kept. Values that
// are too large (1e300, or 9.3e18, which is past qint64), negative, fractional or quoted are
// refused. null reads as unknown.
TEST_F(HubClientTest, ListingSizesAreRangeCheckedAndChecksumsKept)
{
    const QString listingPath = QStringLiteral("/api/models/") + repo + QStringLiteral("/tree/main");
    struct Case {
        const char* size;
        qint64 expected;  // -2: the listing is refused
    };
    const QList<Case> cases = {
        {"0", 0}, {"9007199254740992", 9007199254740992LL}, {"151061672", 151061672},
        {"1e300", -2}, {"-1", -2}, {"1.5", -2}, {"9.3e18", -2}, {"-1e300", -2}, {"\"12\"", -2}, {"null", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        server.route(listingPath,
                     Response::ok(QByteArray(R"([{"type":"file","path":"config.json","size":)") + c.size + "}]"));
        const Outcome<QList<RemoteFile>> outcome = await(client().listFiles(repo, QStringLiteral("main")));
        if (c.expected == -2) {
            const auto error = errorAs<DownloadError>(outcome);
            ASSERT_TRUE(error) << "accepted";
            EXPECT_EQ(error->kind(), DownloadError::Kind::transport);
        } else {
            ASSERT_TRUE(outcome.value) << errorText(outcome).toStdString();
            ASSERT_EQ(outcome.value->size(), 1);
            EXPECT_EQ(outcome.value->first().size, c.expected);
        }
    }

    // RemoteFile's fields are name, size, SHA-256 and git id. The small files keep only their git
    // id, and the .safetensors file keeps only its SHA-256.
    server.route(listingPath, Response::ok(listingOf(modelFiles())));
    const Outcome<QList<RemoteFile>> outcome = await(client().listFiles(repo, QStringLiteral("main")));
    ASSERT_TRUE(outcome.value) << errorText(outcome).toStdString();
    const QList<ZipEntry> files = modelFiles();
    const QList<RemoteFile> expected = {
        {files[0].name, files[0].data.size(), {}, gitOidOf(files[0].data)},
        // For a file stored apart the git id names its pointer, so only the SHA-256 is kept.
        {files[1].name, files[1].data.size(), sha256Of(files[1].data), {}},
        {files[2].name, files[2].data.size(), {}, gitOidOf(files[2].data)},
    };
    EXPECT_EQ(*outcome.value, expected);
}

// Each case serves tokenizer.json once. A file with no listed size or checksum, and no length or
// checksum header, is refused. Given any of these, a mismatch is refused and a match accepted. The
// listing comes first, then the X-Linked-Etag, ETag or X-Linked-Size headers; an ETag may hold a
// git id or a SHA-256, and a weak W/"…" one counts. A refused file leaves neither a finished file
// nor a partial.
TEST_F(HubClientTest, EveryFileIsCheckedAgainstWhatTheHubSaysOfIt)
{
    const QByteArray good = modelFiles().at(2).data;
    QByteArray bad = good;
    // bad has good's length and differs only at byte 5, so only a checksum can catch it.
    bad[5] = 'X';
    const QString path = QStringLiteral("tokenizer.json");
    // noLength and chunked withhold a Content-Length in two different ways. withHeaders adds extra
    // headers to an answer.
    const auto noLength = [](QByteArray body) {
        Response r = Response::ok(std::move(body));
        r.sendContentLength = false;
        return r;
    };
    const auto chunked = [](QByteArray body) {
        Response r = Response::ok(std::move(body));
        r.chunkedEncoding = true;
        r.chunkSize = 100;
        return r;
    };
    const auto withHeaders = [](Response r, QList<QPair<QByteArray, QByteArray>> headers) {
        r.headers += headers;
        return r;
    };
    struct Case {
        const char* name;
        RemoteFile file;
        Response response;
        bool accepted;
        DownloadError::Kind kind = DownloadError::Kind::transport;
    };
    const QList<Case> cases = {
        // Nothing at all to check against: refused rather than trusted.
        {"no length, nothing known", {path}, noLength(good), false},
        {"chunked, nothing known", {path}, chunked(good), false},
        {"no content", {path}, Response::withStatus(204), false, DownloadError::Kind::http},
        // The listing's size or checksums decide.
        {"cut short, size listed", {path, good.size()}, noLength(good.left(good.size() / 2)), false},
        {"empty, size listed", {path, good.size()}, noLength({}), false},
        {"damaged, git id listed", {path, -1, {}, gitOidOf(good)}, chunked(bad), false},
        {"damaged, sha listed", {path, -1, sha256Of(good)}, noLength(bad), false},
        {"damaged, same length as listed", {path, good.size(), sha256Of(good)}, Response::ok(bad), false},
        {"good, git id listed", {path, -1, {}, gitOidOf(good)}, chunked(good), true},
        {"good, sha listed", {path, good.size(), sha256Of(good)}, noLength(good), true},
        // Without a listing, the answer's own headers.
        {"damaged, linked etag", {path}, withHeaders(noLength(bad), {{"X-Linked-Etag", '"' + sha256Of(good).toLatin1() + '"'}}), false},
        {"damaged, etag", {path}, withHeaders(chunked(bad), {{"ETag", '"' + gitOidOf(good).toLatin1() + '"'}}), false},
        {"short, linked size", {path}, withHeaders(noLength(good.left(10)), {{"X-Linked-Size", QByteArray::number(good.size())}}), false},
        {"good, linked etag", {path}, withHeaders(noLength(good), {{"X-Linked-Etag", '"' + sha256Of(good).toLatin1() + '"'}}), true},
        {"good, etag", {path}, withHeaders(chunked(good), {{"ETag", "W/\"" + gitOidOf(good).toLatin1() + '"'}}), true},
        {"damaged, sha etag", {path}, withHeaders(chunked(bad), {{"ETag", '"' + sha256Of(good).toLatin1() + '"'}}), false},
        {"good, length", {path}, Response::ok(good), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(snapshot()).removeRecursively();
        server.route(resolvePath(path), c.response);
        const Outcome<QString> outcome = download({c.file});
        // hasFiles must agree with whether the download was accepted.
        EXPECT_EQ(client().hasFiles(repo, {path}), c.accepted);
        if (c.accepted) {
            ASSERT_TRUE(outcome.value) << errorText(outcome).toStdString();
            EXPECT_EQ(readFile(snapshot() + QLatin1Char('/') + path), good);
            continue;
        }
        const auto error = errorAs<DownloadError>(outcome);
        ASSERT_TRUE(error) << "accepted";
        EXPECT_EQ(error->kind(), c.kind) << error->what();
        EXPECT_FALSE(QFileInfo::exists(snapshot() + QLatin1Char('/') + path));
        // A file that failed its check is not resumed next time.
        EXPECT_TRUE(partialFiles().isEmpty());
    }
}

// fetch reads the listing and then the files, so the listing plus three files makes four GETs. A
// second fetch asks nothing.
TEST_F(HubClientTest, ACheckedFileIsTrustedUntilItChanges)
{
    const QString listingPath = QStringLiteral("/api/models/") + repo + QStringLiteral("/tree/main");
    server.route(listingPath, Response::ok(listingOf(modelFiles())));
    QStringList paths;
    for (const ZipEntry& file : modelFiles())
        paths.append(file.name);

    Outcome<QString> outcome = await(client().fetch(repo, paths));
    ASSERT_EQ(outcome.value.value_or(QString()), snapshot()) << errorText(outcome).toStdString();
    EXPECT_EQ(gets(), 4);
    EXPECT_TRUE(client().hasFiles(repo, paths));

    // At the next start nothing is asked, not even the listing.
    outcome = await(client().fetch(repo, paths));
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(gets(), 4);

    // A file changed on disk no longer counts, and only it is fetched again.
    const QString weights = snapshot() + QStringLiteral("/model.safetensors");
    ASSERT_TRUE(writeFile(weights, "truncated"));
    // Overwriting the weights makes hasFiles false. Only that file is fetched again: its GET count
    // rises to 2 while config.json stays at 1.
    EXPECT_FALSE(client().hasFiles(repo, paths));
    outcome = await(client().fetch(repo, paths));
    ASSERT_TRUE(outcome.value) << errorText(outcome).toStdString();
    EXPECT_EQ(readFile(weights), modelFiles().at(1).data);
    EXPECT_EQ(server.count("GET", resolvePath(QStringLiteral("model.safetensors"))), 2);
    EXPECT_EQ(server.count("GET", resolvePath(QStringLiteral("config.json"))), 1);

    // A good file without a record (left by an older version) is checked in place, not fetched.
    QDir(snapshot() + QStringLiteral("/.cache/kiv")).removeRecursively();
    // With the .cache/kiv folder gone, hasFiles is false. Yet the intact files are checked where
    // they lie, so fetch costs only one GET.
    EXPECT_FALSE(client().hasFiles(repo, paths));
    const int before = gets();
    outcome = await(client().fetch(repo, paths));
    ASSERT_TRUE(outcome.value) << errorText(outcome).toStdString();
    EXPECT_EQ(gets(), before + 1);  // the listing
    EXPECT_TRUE(client().hasFiles(repo, paths));

    // Without a listing the files' own answers are the check.
    QDir(snapshot()).removeRecursively();
    server.route(listingPath, Response::withStatus(404, "{}"));
    outcome = await(client().fetch(repo, paths));
    ASSERT_TRUE(outcome.value) << errorText(outcome).toStdString();
    EXPECT_TRUE(client().hasFiles(repo, paths));
    // A listing that lacks a wanted file fails the fetch.
    QDir(snapshot()).removeRecursively();
    // mid(0, 2) keeps the first two files, so the listing lacks tokenizer.json, and the fetch
    // fails with status 404.
    server.route(listingPath, Response::ok(listingOf(modelFiles().mid(0, 2))));
    const auto error = errorAs<DownloadError>(await(client().fetch(repo, paths)));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 404);
}

// The weights stop after 1000 bytes, so the first download stays in progress. A second download of
// the same file waits, sending no GET, and both succeed from one GET once the stall is released. A
// lock file held elsewhere keeps the next download waiting until it is cancelled at 300 ms, again
// with no GET. After unlocking, a download goes through with the second GET.
TEST_F(HubClientTest, OneDownloadOfAFileAtATime)
{
    const QByteArray weights = modelFiles().at(1).data;
    const QString path = QStringLiteral("model.safetensors");
    const QList<RemoteFile> files{{path, weights.size(), sha256Of(weights)}};
    Response stalled = Response::ok(weights);
    stalled.stallAfter = 1000;
    server.route(resolvePath(path), stalled);

    // Two downloads of the same file: the second waits for the first and then finds it done.
    QCoro::Task<QString> first = client().download(repo, files);
    QCoro::Task<QString> second = client().download(repo, files);
    ASSERT_TRUE(waitUntil([&] { return gets() == 1; }));
    QElapsedTimer waited;
    waited.start();
    // Turns the event loop for 400 ms, long enough for the second download to send its request if
    // it were not waiting.
    while (waited.elapsed() < 400)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(gets(), 1);
    server.releaseStalled();
    const Outcome<QString> firstDone = await(std::move(first));
    const Outcome<QString> secondDone = await(std::move(second));
    ASSERT_TRUE(firstDone.value) << errorText(firstDone).toStdString();
    ASSERT_TRUE(secondDone.value) << errorText(secondDone).toStdString();
    EXPECT_EQ(gets(), 1);
    EXPECT_EQ(readFile(snapshot() + QLatin1Char('/') + path), weights);

    // A lock held elsewhere (another Kiv) keeps a download waiting; cancelling ends the wait.
    QDir(snapshot()).removeRecursively();
    // The lock sits beside the partial file, with ".lock" added to its name. The folder must exist
    // first so that QLockFile can create it there.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(client().partialFile(repo, path)).path()));
    QLockFile other(client().partialFile(repo, path) + QStringLiteral(".lock"));
    ASSERT_TRUE(other.tryLock(0));
    CancelToken cancel;
    QTimer::singleShot(300, [cancel] { cancel.cancel(); });
    const auto error = errorAs<DownloadError>(download(files, cancel));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DownloadError::Kind::cancelled);
    EXPECT_EQ(gets(), 1);
    other.unlock();
    server.routeRanged(resolvePath(path), weights);
    EXPECT_TRUE(download(files).value);
    EXPECT_EQ(gets(), 2);

    // A lock file naming no owner (empty, as a crash right after creating it leaves it) held by
    // nobody is taken over, and said so; it does not keep the download waiting.
    QDir(snapshot()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(client().partialFile(repo, path)).path()));
    QFile empty(client().partialFile(repo, path) + QStringLiteral(".lock"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    TestSupport::LogCapture log;
    CancelToken limit;
    // Cancelling after 20 s bounds the test should the empty lock keep the download waiting.
    QTimer::singleShot(20000, [limit] { limit.cancel(); });
    const Outcome<QString> taken = download(files, limit);
    ASSERT_TRUE(taken.value) << errorText(taken).toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("took over the download lock")));
    EXPECT_EQ(readFile(snapshot() + QLatin1Char('/') + path), weights);
}

}  // namespace
