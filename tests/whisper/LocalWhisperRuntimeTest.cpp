// The runtime glue: model folders, the hub snapshot folder and downloads from a local hub.
#include "WhisperFixtures.h"

#include "LocalHttpServer.h"
#include "download/HubClient.h"
#include "speech/LocalWhisperRuntime.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <future>

namespace {

// Every case asks for this variant, which also picks the hub folder and repository used below.
const QString kVariant = QStringLiteral("tiny.en");

// prewarm follows load, so a configuration with load false neither loads nor prewarms.
WhisperConfiguration configuration(const QString& base, std::optional<QString> folder, bool load, bool download)
{
    WhisperConfiguration c;
    c.modelName = kVariant;
    c.downloadBase = base;
    c.modelFolder = std::move(folder);
    c.load = load;
    c.prewarm = load;
    c.download = download;
    return c;
}

// Returns the error message, or "created" when create succeeds; "created" contains none of the
// phrases searched for.
std::string createError(LocalWhisperRuntime& runtime, const WhisperConfiguration& c)
{
    try {
        runtime.create(c, CancelToken());
    } catch (const WhisperError& e) {
        return e.what();
    }
    return "created";
}

// Copies the three model files. Because the ASSERT sits in a void helper, a failed copy stops only
// this helper, not the test.
void copyFixtureTo(const QString& target)
{
    QDir().mkpath(target);
    const QString source = WhisperFixtures::folder(QStringLiteral("tiny-en-f16"));
    for (const QString& f : {QStringLiteral("config.json"), QStringLiteral("model.safetensors"), QStringLiteral("tokenizer.json")})
        ASSERT_TRUE(QFile::copy(source + QLatin1Char('/') + f, target + QLatin1Char('/') + f));
}

}  // namespace

TEST(LocalWhisperRuntime, ModelFolderLoadsOrIsOnlyChecked)
{
    QTemporaryDir base;
    LocalWhisperRuntime runtime;
    const QString folder = WhisperFixtures::folder(QStringLiteral("tiny-en-f16"));

    // With a folder named and load set, create must return a usable instance whose context and
    // tokenizer come from that folder.
    const auto instance = runtime.create(configuration(base.path(), folder, true, true), CancelToken());
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->maxTokenContext(), 224);
    EXPECT_NE(instance->tokenizer(), nullptr);

    // A prefetch only checks the files.
    EXPECT_EQ(runtime.create(configuration(base.path(), folder, false, true), CancelToken()), nullptr);

    // A folder with none of the model files must be reported as incomplete.
    QTemporaryDir empty;
    EXPECT_NE(createError(runtime, configuration(base.path(), empty.path(), true, true)).find("is incomplete"),
              std::string::npos);
}

TEST(LocalWhisperRuntime, WithoutFolderUsesTheHubSnapshot)
{
    QTemporaryDir base;
    LocalWhisperRuntime runtime(QUrl(QStringLiteral("http://127.0.0.1:9")));  // never reached

    // Not there and downloads not allowed.
    EXPECT_NE(createError(runtime, configuration(base.path(), std::nullopt, true, false)).find("is not on this computer"),
              std::string::npos);

    // Copied there by hand: never checked against the hub, so it does not count.
    copyFixtureTo(LocalWhisperRuntime::hubFolder(base.path(), kVariant));
    // Files put into the hub folder by hand must still be reported as missing while downloads are
    // off.
    EXPECT_NE(createError(runtime, configuration(base.path(), std::nullopt, true, false)).find("is not on this computer"),
              std::string::npos);

    // A name made of parent-folder steps must be refused with a naming error.
    WhisperConfiguration bad = configuration(base.path(), std::nullopt, true, true);
    bad.modelName = QStringLiteral("../../etc");
    EXPECT_NE(createError(runtime, bad).find("is not a Whisper model name"), std::string::npos);
}

TEST(LocalWhisperRuntime, DownloadsTheVariantFromTheHub)
{
    LocalHttpServer server;
    ASSERT_TRUE(server.listen());
    // The client is used only to build the repository name and the file URLs that the runtime will
    // request from this server.
    const HubClient client(QStringLiteral("/unused"), server.url());
    const QString repo = HubClient::whisperRepository(kVariant);
    const QString source = WhisperFixtures::folder(QStringLiteral("tiny-en-f16"));
    QByteArray listing = "[";
    // For each file the hub serves, routes a ranged download of the fixture's bytes and adds a
    // listing entry with its path, size, LFS size and hex SHA-256.
    for (const HubClient::RemoteFile& f : HubClient::whisperModelFiles()) {
        const QByteArray bytes = WhisperFixtures::read(source + QLatin1Char('/') + f.path);
        server.routeRanged(client.fileURL(repo, f.path).path(), bytes);
        // The listing starts as "[", so a size above 1 means an entry is already present and a
        // comma must come first.
        listing += QByteArray(listing.size() > 1 ? "," : "") + R"({"type":"file","path":")" + f.path.toUtf8()
            + R"(","size":)" + QByteArray::number(bytes.size()) + R"(,"lfs":{"size":)" + QByteArray::number(bytes.size())
            + R"(,"oid":")" + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex() + "\"}}";
    }
    // The tree listing the runtime reads first; without this route the download cannot start.
    server.route(QStringLiteral("/api/models/") + repo + QStringLiteral("/tree/main"), LocalHttpServer::Response::ok(listing + "]"));

    QTemporaryDir base;
    LocalWhisperRuntime runtime(server.url());
    // create() blocks its thread; the server answers on this one.
    auto run = [&](bool load) {
        // create runs on its own thread so that this thread can keep processing the server's
        // events.
        auto future = std::async(std::launch::async, [&] {
            return runtime.create(configuration(base.path(), std::nullopt, load, true), CancelToken());
        });
        // Events are pumped every 5 ms until the future is ready or 120 seconds have passed.
        const QDeadlineTimer guard(120000);
        while (future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready && !guard.hasExpired())
            QCoreApplication::processEvents();
        // get returns the created instance or rethrows whatever create threw.
        return future.get();
    };
    EXPECT_EQ(run(false), nullptr);  // a prefetch downloads but does not load
    EXPECT_TRUE(QFileInfo(LocalWhisperRuntime::hubFolder(base.path(), kVariant) + QStringLiteral("/model.safetensors")).isFile());
    // The request count after the prefetch is kept so that the later load can be checked against
    // it.
    const int requests = int(server.requests().size());
    EXPECT_EQ(requests, 4);  // the listing, then the three files

    // The next load finds the files in place.
    EXPECT_NE(run(true), nullptr);
    // No new requests: the load used the files already downloaded into the hub folder.
    EXPECT_EQ(int(server.requests().size()), requests);
}
