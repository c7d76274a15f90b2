// One transfer into a file against scripted servers on loopback addresses: size limits, the
// overall deadline and which redirects are followed.
#include "LocalHttpServer.h"
#include "ModelTestSupport.h"

#include "download/DownloadError.h"
#include "download/FileDownload.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace ModelTest;
using Response = LocalHttpServer::Response;

namespace {

// Each test gets a fresh temporary folder for the target file and a local server that is already
// listening. get() runs one transfer to its end and returns the outcome.
class FileDownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.listen());
    }

    // Every transfer writes to the same path in the temporary folder, with a CancelToken that is
    // never cancelled.
    Outcome<FileDownload::Result> get(const QUrl& url, const FileDownload::Limits& limits)
    {
        return await(FileDownload::get(manager.get(), url, file(), 0, CancelToken(), {}, limits));
    }
    QString file() const { return dir.path() + QStringLiteral("/file"); }

    QTemporaryDir dir;
    LocalHttpServer server;
    FileDownload::Manager manager = FileDownload::makeManager();
};

// Fills size bytes with 'a' to 'w', repeating every 23 bytes, so byte 23 is 'a' again. body(n) is
// therefore predictable, and a truncated or shifted copy differs from it.
QByteArray body(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char('a' + i % 23);
    return bytes;
}

// Serves 50000 bytes against a 20000-byte limit in three ways: with a Content-Length but no body,
// without a length, and chunked in 4096-byte pieces. The last two stall after 30000 bytes. Because
// each answer then hangs, a finished outcome proves that the limit stopped the transfer. The file
// on disk must stay within the limit, and the server must see its connection closed.
TEST_F(FileDownloadTest, AFilePastItsLimitStopsTheTransferAtOnce)
{
    struct Case {
        const char* name;
        Response response;
    };
    // Each answer then stalls: only a transfer stopped by the limit ends before the release.
    Response announced = Response::ok(body(50000));
    // No body byte is sent at all, so only the announced length of 50000 can trip the limit.
    announced.stallAfter = 0;
    Response unannounced = Response::ok(body(50000));
    unannounced.sendContentLength = false;
    unannounced.stallAfter = 30000;
    Response chunked = Response::ok(body(50000));
    chunked.chunkedEncoding = true;
    chunked.chunkSize = 4096;
    chunked.stallAfter = 30000;
    const QList<Case> cases = {{"announced", announced}, {"no length", unannounced}, {"chunked", chunked}};

    FileDownload::Limits limits;
    limits.maxFileSize = 20000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.route(QStringLiteral("/f"), c.response);
        const Outcome<FileDownload::Result> outcome = get(server.url(QStringLiteral("/f")), limits);
        ASSERT_TRUE(outcome.finished);
        const auto error = errorAs<DownloadError>(outcome);
        ASSERT_TRUE(error) << errorText(outcome).toStdString();
        EXPECT_EQ(error->kind(), DownloadError::Kind::transport);
        EXPECT_EQ(errorText(outcome), QStringLiteral("The download is larger than expected."));
        // Whatever was written before the stop stays at or below 20000 bytes.
        EXPECT_LE(QFileInfo(file()).size(), limits.maxFileSize);
        EXPECT_TRUE(waitUntil([&] { return server.openConnections() == 0; }));
    }

    // Up to the limit is fine, with or without a length.
    for (const bool length : {true, false}) {
        // Exactly 20000 bytes is accepted both with and without a Content-Length, so the limit is
        // inclusive.
        Response exact = Response::ok(body(20000));
        exact.sendContentLength = length;
        server.route(QStringLiteral("/f"), exact);
        const Outcome<FileDownload::Result> outcome = get(server.url(QStringLiteral("/f")), limits);
        ASSERT_TRUE(outcome.value) << errorText(outcome).toStdString();
        EXPECT_EQ(readFile(file()), body(20000));
    }
}

// 100 bytes every 20 ms is 5000 bytes a second, so 100000 bytes would take 20 s. Data keeps
// arriving, so only the 300 ms deadline can end the transfer, after roughly 15 pieces, or about
// 1500 bytes.
TEST_F(FileDownloadTest, ASteadyTrickleEndsAtTheDeadline)
{
    // Bytes keep coming, so the stall rule never fires; the whole would take 20 s.
    Response trickle = Response::ok(body(100000));
    trickle.chunkSize = 100;
    trickle.chunkIntervalMs = 20;
    server.route(QStringLiteral("/slow"), trickle);
    FileDownload::Limits limits;
    limits.deadline = std::chrono::milliseconds(300);
    const Outcome<FileDownload::Result> outcome = get(server.url(QStringLiteral("/slow")), limits);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(errorText(outcome), QStringLiteral("The download took too long and was stopped."));
    EXPECT_LT(QFileInfo(file()).size(), 100000);
    EXPECT_TRUE(waitUntil([&] { return server.openConnections() == 0; }));
}

// A server that sends a byte now and then shows life to the stall rule but would take hours: a
// transfer slower than the floor over a whole window is stalled. One above the floor goes on.
TEST_F(FileDownloadTest, ATransferBelowTheRateFloorIsStalled)
{
    // One byte every 25 ms keeps the transfer clear of both the 30 s stall rule and the 20 s
    // deadline. Yet each 400 ms window brings only about 16 bytes. The stall error therefore comes
    // from the rate floor over that window, with some bytes written but fewer than 1000.
    Response dribble = Response::ok(body(100000));
    dribble.chunkSize = 1;
    dribble.chunkIntervalMs = 25;  // 40 bytes a second
    server.route(QStringLiteral("/dribble"), dribble);
    FileDownload::Limits limits;
    limits.stall = std::chrono::seconds(30);
    limits.deadline = std::chrono::seconds(20);
    limits.slowWindow = std::chrono::milliseconds(400);
    const Outcome<FileDownload::Result> outcome = get(server.url(QStringLiteral("/dribble")), limits);
    ASSERT_TRUE(outcome.finished);
    const auto error = errorAs<DownloadError>(outcome);
    ASSERT_TRUE(error) << "no failure";
    EXPECT_EQ(error->kind(), DownloadError::Kind::transport);
    EXPECT_EQ(errorText(outcome), QStringLiteral("The download stalled and timed out."));
    EXPECT_GT(QFileInfo(file()).size(), 0);  // bytes did arrive: it was slow, not silent
    EXPECT_LT(QFileInfo(file()).size(), 1000);
    EXPECT_TRUE(waitUntil([&] { return server.openConnections() == 0; }));

    // 5 KiB a second, over the floor in every window, runs to its end.
    Response steady = Response::ok(body(6000));
    // 256 bytes every 50 ms is 5120 bytes a second, about 2048 bytes per 400 ms window. The 6000
    // bytes arrive in 24 pieces over roughly 1.2 s, so several windows are crossed, and every byte
    // lands.
    steady.chunkSize = 256;
    steady.chunkIntervalMs = 50;
    server.route(QStringLiteral("/steady"), steady);
    const Outcome<FileDownload::Result> moving = get(server.url(QStringLiteral("/steady")), limits);
    ASSERT_TRUE(moving.value) << errorText(moving).toStdString();
    EXPECT_EQ(readFile(file()), body(6000));
}

// A redirect to a host that accepts the connection and never answers, and an answer whose body
// stops: each ends by the stall rule, long before the deadline.
TEST_F(FileDownloadTest, AStallAfterARedirectEndsByTheStallRule)
{
    // Accepted sockets are collected in held. That list later shows the redirect really reached
    // this host, and the sockets are deleted at the end.
    QTcpServer silent;  // accepts, never reads, never writes
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    QList<QTcpSocket*> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = silent.nextPendingConnection())
            held.append(s);
    });
    const QUrl silentUrl(QStringLiteral("http://127.0.0.1:%1/file").arg(silent.serverPort()));
    server.route(QStringLiteral("/away"), Response::redirect(silentUrl.toEncoded()));
    Response stops = Response::ok(body(50000));
    stops.stallAfter = 1000;
    server.route(QStringLiteral("/stops"), stops);

    FileDownload::Limits limits;
    // The silent server listens on another port of 127.0.0.1. The rule table below shows that a
    // port change is refused without an allowed host.
    limits.redirectHosts = {QStringLiteral("127.0.0.1")};
    // With a 300 ms stall limit and a 30 s deadline, the stall error text shows which rule ended
    // each transfer.
    limits.stall = std::chrono::milliseconds(300);
    limits.deadline = std::chrono::seconds(30);
    for (const QString& path : {QStringLiteral("/away"), QStringLiteral("/stops")}) {
        SCOPED_TRACE(path.toStdString());
        const Outcome<FileDownload::Result> outcome = get(server.url(path), limits);
        ASSERT_TRUE(outcome.finished);
        const auto error = errorAs<DownloadError>(outcome);
        ASSERT_TRUE(error) << "no failure";
        EXPECT_EQ(error->kind(), DownloadError::Kind::transport);
        EXPECT_EQ(errorText(outcome), QStringLiteral("The download stalled and timed out."));
    }
    EXPECT_FALSE(held.isEmpty());  // the redirect really reached the silent host
    qDeleteAll(held);
    // Lets the server finish the /stops answer it was holding back.
    server.releaseStalled();

    // Bytes arriving more slowly than the stall limit in total, but steadily, are not a stall.
    Response trickle = Response::ok(body(3000));
    // 300 bytes every 60 ms means the 3000 bytes take about 600 ms in all, twice the 300 ms stall
    // limit. Each gap is only about 60 ms, so the transfer completes, even though it arrives
    // through a same-host redirect.
    trickle.chunkSize = 300;
    trickle.chunkIntervalMs = 60;
    server.route(QStringLiteral("/trickle"), Response::redirect("/slow"));
    server.route(QStringLiteral("/slow"), trickle);
    const Outcome<FileDownload::Result> slow = get(server.url(QStringLiteral("/trickle")), limits);
    ASSERT_TRUE(slow.value) << errorText(slow).toStdString();
    EXPECT_EQ(readFile(file()), body(3000));
}

TEST_F(FileDownloadTest, RedirectsStayOnTheHostOrGoToAllowedHosts)
{
    LocalHttpServer other;
    if (!other.listen(QHostAddress(QStringLiteral("127.0.0.2"))))
        GTEST_SKIP() << "no second loopback address here";
    other.route(QStringLiteral("/file"), Response::ok("from the other host"));
    server.route(QStringLiteral("/file"), Response::ok("from this host"));

    // Same host: followed, and what the redirect said about the file is kept.
    Response local = Response::redirect("/file");
    // These headers ride on the redirect, not on the file's answer. The result keeps 14, the
    // length of "from this host", and the etag without its quotes.
    local.headers.append(qMakePair(QByteArray("X-Linked-Size"), QByteArray("14")));
    local.headers.append(qMakePair(QByteArray("X-Linked-Etag"), QByteArray("\"ABC123\"")));
    server.route(QStringLiteral("/here"), local);
    Outcome<FileDownload::Result> outcome = get(server.url(QStringLiteral("/here")), {});
    ASSERT_TRUE(outcome.value) << errorText(outcome).toStdString();
    EXPECT_EQ(readFile(file()), "from this host");
    EXPECT_EQ(outcome.value->linkedSize, 14);
    EXPECT_EQ(outcome.value->linkedEtag, "ABC123");

    // Another host: refused, nothing fetched from it...
    server.route(QStringLiteral("/away"), Response::redirect(other.url(QStringLiteral("/file")).toEncoded()));
    // Removing the earlier file lets the check below tell whether anything from the other host was
    // written.
    QFile::remove(file());
    outcome = get(server.url(QStringLiteral("/away")), {});
    const auto error = errorAs<DownloadError>(outcome);
    ASSERT_TRUE(error) << "followed to " << readFile(file()).toStdString();
    EXPECT_EQ(error->kind(), DownloadError::Kind::transport);
    EXPECT_TRUE(errorText(outcome).contains(QStringLiteral("127.0.0.2"))) << errorText(outcome).toStdString();
    // The other server got no request, so the redirect is refused before it is followed.
    EXPECT_EQ(other.count("GET", QStringLiteral("/file")), 0);
    EXPECT_NE(readFile(file()), "from the other host");

    // ...unless it is one the caller allows.
    FileDownload::Limits limits;
    limits.redirectHosts = {QStringLiteral("127.0.0.2")};
    outcome = get(server.url(QStringLiteral("/away")), limits);
    ASSERT_TRUE(outcome.value) << errorText(outcome).toStdString();
    EXPECT_EQ(readFile(file()), "from the other host");
}

// An entry starting with a dot allows its subdomains and the bare domain ("hf.co" matches
// ".hf.co"), but only at a label boundary. So huggingface.co.evil.example and notreallyhf.co are
// refused. Without a list, only the same host passes. Going from https to http or ftp is refused,
// while http to https on default ports is allowed. A changed port is refused, an explicit default
// port (":80") counts as none, and host case is ignored.
TEST(FileDownloadRedirectRules, HostsPortsAndSchemes)
{
    struct Case {
        const char* from;
        const char* to;
        QStringList hosts;
        bool allowed;
    };
    const QStringList hub{QStringLiteral(".huggingface.co"), QStringLiteral(".hf.co")};
    const QList<Case> cases = {
        {"https://huggingface.co/a/resolve/main/x", "https://huggingface.co/api/resolve-cache/x", {}, true},
        {"https://huggingface.co/a", "https://cdn-lfs.huggingface.co/x", hub, true},
        {"https://huggingface.co/a", "https://cas-bridge.xethub.hf.co/x", hub, true},
        {"https://huggingface.co/a", "https://hf.co/x", hub, true},
        {"https://huggingface.co/a", "https://cdn-lfs.huggingface.co/x", {}, false},
        {"https://huggingface.co/a", "https://evil.example/x", hub, false},
        {"https://huggingface.co/a", "https://huggingface.co.evil.example/x", hub, false},
        {"https://huggingface.co/a", "https://notreallyhf.co/x", hub, false},
        {"https://huggingface.co/a", "http://huggingface.co/x", hub, false},
        {"https://huggingface.co/a", "http://cdn-lfs.huggingface.co/x", hub, false},
        {"https://huggingface.co/a", "ftp://huggingface.co/x", hub, false},
        {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b", {}, true},
        {"http://127.0.0.1:8080/a", "http://127.0.0.1:9090/b", {}, false},
        {"http://models.example/a", "https://models.example/b", {}, true},
        {"http://models.example:8080/a", "https://models.example/b", {}, false},
        {"http://models.example/a", "http://MODELS.example:80/b", {}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FileDownload::isRedirectAllowed(QUrl(QString::fromLatin1(c.from)), QUrl(QString::fromLatin1(c.to)), c.hosts),
                  c.allowed)
            << c.from << " -> " << c.to;
}

}  // namespace
