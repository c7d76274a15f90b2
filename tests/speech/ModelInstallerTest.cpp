// The Whisper model installer against a scripted HTTP server on 127.0.0.1.
#include "LocalHttpServer.h"
#include "ModelTestSupport.h"
#include "TestSupport.h"

#include "download/DownloadError.h"
#include "speech/ModelDownloadProgress.h"
#include "speech/ModelInstaller.h"
#include "speech/ModelSource.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <utime.h>

using namespace ModelTest;
using Response = LocalHttpServer::Response;

namespace {

const QString archivePath = QStringLiteral("/models/openai_whisper-base.en.zip");

// Fixture giving each test its own resources and temp folders, a local server that stands as the
// model host, an emptied install directory, and in-order records of every progress and end report
// the installer sends.
class ModelInstallerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both temporary folders must exist before their paths are exported; otherwise the
        // installer and the bundled-copy lookup would be sent to paths that do not exist.
        ASSERT_TRUE(resources.isValid() && temp.isValid());
        ASSERT_TRUE(server.listen());
        // The ScopedEnv values sit in optionals so they can be made only after the folders and the
        // server exist; each restores its variable when the fixture is destroyed.
        resourcesEnv.emplace("KIV_RESOURCES_DIR", resources.path().toUtf8());
        tempEnv.emplace("TMPDIR", temp.path().toUtf8());
        hostEnv.emplace("KIV_MODEL_HOST", server.url(QStringLiteral("/models")).toEncoded());
        // Emplaced only after the three variables are set, so ModelSource::installDirectory is
        // read with this test's environment in place.
        installFolder.emplace(ModelSource::installDirectory());
        // The hooks capture this; TearDown resets them so that no report arriving after the test
        // can write into a destroyed fixture.
        ModelDownloadProgress::onProgress = [this](const QString& variant, double fraction) {
            progress.append({variant, fraction});
        };
        ModelDownloadProgress::onFinished = [this](const QString& variant) { finished.append(variant); };
    }

    void TearDown() override
    {
        ModelDownloadProgress::onProgress = {};
        ModelDownloadProgress::onFinished = {};
    }

    // Awaits one install to completion and returns its Outcome, flushing one round of events first
    // so that progress and finished already hold this install's reports when the test reads them.
    Outcome<QString> install(const QString& variant = QStringLiteral("base.en"), CancelToken cancel = {})
    {
        Outcome<QString> outcome = await(ModelInstaller::ensureInstalled(variant, cancel));
        // Let the relay's queued reports arrive.
        QCoreApplication::processEvents();
        return outcome;
    }

    // Answers GETs for the base.en archive path with a 200 response whose body is the given zip.
    void serveArchive(const QByteArray& zip) { server.route(archivePath, Response::ok(zip)); }

    QString modelFolder() const { return ModelSource::localFolder(QStringLiteral("base.en")); }
    QString marker() const { return ModelSource::markerFile(QStringLiteral("base.en")); }
    // Counts only GETs, so the HEAD requests that the marker logic sends to learn the archive size
    // never change this number.
    int archiveGets() const { return server.count("GET", archivePath); }
    // Staging folders left in the install directory.
    static QStringList stagingLeft()
    {
        // Hidden entries are included because staging names start with a dot; only names are
        // returned, and QDir's default name sort sets the order that tests compare against.
        return QDir(ModelSource::installDirectory())
            .entryList({QStringLiteral(".staging-*")}, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Declared first so it is destroyed last, after the server, the temporary folders and the
    // environment variables.
    std::optional<TestSupport::ScopedEmptyFolder> installFolder;
    QTemporaryDir resources;
    QTemporaryDir temp;
    LocalHttpServer server;
    std::optional<ScopedEnv> resourcesEnv, tempEnv, hostEnv;
    // One (variant, fraction) pair per onProgress call, in order of arrival.
    QList<QPair<QString, double>> progress;
    QStringList finished;
};

TEST(ModelSourceTest, ArchiveAddressesFollowTheHost)
{
    struct Case {
        QByteArray host;
        QString variant;
        QString expected;
    };
    // The second case shows that a trailing slash on the host gives a single slash before the
    // archive name; the third shows that a host with no path puts the archive at its root.
    const QList<Case> cases = {
        {"http://127.0.0.1:9/models", QStringLiteral("base.en"), QStringLiteral("http://127.0.0.1:9/models/openai_whisper-base.en.zip?v=3")},
        {"http://127.0.0.1:9/models/", QStringLiteral("small.en"), QStringLiteral("http://127.0.0.1:9/models/openai_whisper-small.en.zip?v=3")},
        {"https://example.org", QStringLiteral("tiny.en"), QStringLiteral("https://example.org/openai_whisper-tiny.en.zip?v=3")},
    };
    for (const Case& c : cases) {
        ScopedEnv env("KIV_MODEL_HOST", c.host);
        EXPECT_EQ(ModelSource::archiveURL(c.variant).toString(), c.expected) << c.host.constData();
    }
    // Something that is not a web address falls back to the built-in host.
    const QUrl builtIn = [] { ScopedEnv none("KIV_MODEL_HOST", QByteArray()); return ModelSource::baseURL(); }();
    // A file scheme, text that is no URL and an ftp scheme each give the same built-in address as
    // an empty variable.
    for (const QByteArray& bad : {QByteArray("file:///etc"), QByteArray("not a url"), QByteArray("ftp://host/x")}) {
        ScopedEnv env("KIV_MODEL_HOST", bad);
        EXPECT_EQ(ModelSource::baseURL(), builtIn) << bad.constData();
    }
    EXPECT_EQ(QFileInfo(ModelSource::installDirectory()).fileName(), QStringLiteral("Models"));
    EXPECT_EQ(QFileInfo(ModelSource::localFolder(QStringLiteral("base.en"))).fileName(),
              QStringLiteral("openai_whisper-base.en"));
}

TEST(ModelSourceTest, CompletenessNeedsAllThreeFiles)
{
    QTemporaryDir dir;
    const QStringList names = {QStringLiteral("config.json"), QStringLiteral("model.safetensors"),
                               QStringLiteral("tokenizer.json")};
    // missing runs from -1 to 2: -1 keeps a complete folder and expects true; 0, 1 and 2 each
    // remove one file, so for example missing = 1 writes case2, deletes its model.safetensors, and
    // expects false.
    for (int missing = -1; missing < names.size(); ++missing) {
        const QString folder = dir.path() + QStringLiteral("/case%1").arg(missing + 1);
        writeModelFolder(folder);
        if (missing >= 0)
            QFile::remove(folder + QLatin1Char('/') + names[missing]);
        EXPECT_EQ(ModelInstaller::isComplete(folder), missing < 0) << "missing " << missing;
    }
    // Folders of the names are no files.
    const QString folders = dir.path() + QStringLiteral("/folders");
    // Folders carrying the three file names still make the check fail, so isComplete needs regular
    // files, not just entries with those names.
    for (const QString& name : names)
        QDir().mkpath(folders + QLatin1Char('/') + name);
    EXPECT_FALSE(ModelInstaller::isComplete(folders));
    // A folder that does not exist counts as incomplete rather than raising an error.
    EXPECT_FALSE(ModelInstaller::isComplete(dir.path() + QStringLiteral("/absent")));
}

TEST_F(ModelInstallerTest, BundledCopyWinsWithoutNetworkOrInstallFolder)
{
    // The bundled copy lives under the resources folder that KIV_RESOURCES_DIR points at, not in
    // the emptied install directory.
    const QString bundled = resources.path() + QStringLiteral("/Models/openai_whisper-tiny.en");
    writeModelFolder(bundled);
    // A marker is written so the test can show that returning the bundled copy neither reads nor
    // removes it.
    ASSERT_TRUE(writeFile(ModelSource::markerFile(QStringLiteral("tiny.en")), "3000"));

    const Outcome<QString> outcome = install(QStringLiteral("tiny.en"));
    EXPECT_EQ(outcome.value.value_or(QString()), bundled) << errorText(outcome).toStdString();
    // No request of any kind, not even the HEAD size check, is made when the bundled copy is used.
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(ModelSource::markerFile(QStringLiteral("tiny.en"))));
    EXPECT_TRUE(ModelInstaller::isInstalled(QStringLiteral("tiny.en")));
}

TEST_F(ModelInstallerTest, CompleteEarlierDownloadIsReturnedAsIs)
{
    // The complete folder is written before the install, so ensureInstalled finds it in the
    // install directory.
    writeModelFolder(modelFolder());
    const Outcome<QString> outcome = install();
    EXPECT_EQ(outcome.value.value_or(QString()), modelFolder());
    EXPECT_TRUE(server.requests().isEmpty());
    // No end report is sent because no download took place.
    EXPECT_TRUE(finished.isEmpty());
}

// A folder whose files are all there but do not load is not installed: it says so once in the
// log, and the next install replaces it with a fresh download.
TEST_F(ModelInstallerTest, DamagedModelFolderIsNotInstalledAndIsDownloadedAgain)
{
    // Reads a file, applies the change to its bytes in memory and writes them back; it returns
    // writeFile's result, so each damage lambda reports whether the file really changed.
    const auto rewrite = [](const QString& path, const std::function<void(QByteArray&)>& change) {
        QByteArray bytes = readFile(path);
        change(bytes);
        return writeFile(path, bytes);
    };
    const QString weights = QStringLiteral("/model.safetensors");
    struct Case {
        const char* name;
        std::function<bool(const QString& folder)> damage;
        bool missing = false;  // a file is missing: incomplete, which needs no log line
    };
    // Each case starts from a freshly written complete folder; only "no tokenizer" removes a file,
    // so every other case keeps all three files present and relies on the load check to reject the
    // folder.
    const Case cases[] = {
        {"weights cut short", [&](const QString& f) { return rewrite(f + weights, [](QByteArray& b) { b.chop(b.size() / 3); }); }},
        {"weights' header garbled", [&](const QString& f) {
             return rewrite(f + weights, [](QByteArray& b) { b.replace(8, 24, QByteArray(24, '\x7f')); });
         }},
        {"weights' header length past the file", [&](const QString& f) {
             return rewrite(f + weights, [](QByteArray& b) { b[6] = '\x01'; });
         }},
        {"no tokenizer", [](const QString& f) { return QFile::remove(f + QStringLiteral("/tokenizer.json")); }, true},
        {"tokenizer not JSON", [](const QString& f) { return writeFile(f + QStringLiteral("/tokenizer.json"), "{\"model\": {\"vocab\""); }},
        {"tokenizer without the special tokens", [&](const QString& f) {
             return rewrite(f + QStringLiteral("/tokenizer.json"), [](QByteArray& b) { b.replace("<|endoftext|>", "<|notext|>"); });
         }},
        {"configuration wider than the weights", [&](const QString& f) {
             return rewrite(f + QStringLiteral("/config.json"), [](QByteArray& b) {
                 QJsonObject config = QJsonDocument::fromJson(b).object();
                 // Doubling d_model makes the configuration describe wider layers than the stored
                 // weights; a value of 4, for example, becomes 8.
                 config[QStringLiteral("d_model")] = config[QStringLiteral("d_model")].toInt() * 2;
                 b = QJsonDocument(config).toJson();
             });
         }},
        {"configuration with more layers than the weights", [&](const QString& f) {
             return rewrite(f + QStringLiteral("/config.json"), [](QByteArray& b) {
                 QJsonObject config = QJsonDocument::fromJson(b).object();
                 config[QStringLiteral("decoder_layers")] = config[QStringLiteral("decoder_layers")].toInt() + 1;
                 b = QJsonDocument(config).toJson();
             });
         }},
        {"configuration not JSON", [](const QString& f) { return writeFile(f + QStringLiteral("/config.json"), "{}"); }},
        {"placeholder files", [](const QString& f) {
             for (const char* name : {"config.json", "model.safetensors", "tokenizer.json"})
                 if (!writeFile(f + QLatin1Char('/') + QLatin1String(name), "x"))
                     return false;
             return true;
         }},
    };
    // Served once for all the cases; each case's reinstall downloads this same archive.
    serveArchive(makeZip(modelFiles()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing and rewriting the folder gives each case an undamaged start; the ASSERT after
        // it confirms the folder counts as installed before the damage, so any later false is
        // caused by the damage itself.
        QDir(modelFolder()).removeRecursively();
        writeModelFolder(modelFolder());
        ASSERT_TRUE(ModelInstaller::isInstalled(QStringLiteral("base.en")));
        ASSERT_TRUE(c.damage(modelFolder()));

        // Created after the damage, so only the lines written by the two checks below are
        // captured.
        TestSupport::LogCapture log;
        EXPECT_FALSE(ModelInstaller::isInstalled(QStringLiteral("base.en")));
        EXPECT_FALSE(ModelInstaller::isComplete(modelFolder()));
        // Counts lines carrying both the fixed prefix with this folder's path and the fixed
        // suffix; although isInstalled and isComplete both run, a load failure must yield exactly
        // one such line, and a missing file none.
        int said = 0;
        for (const QString& line : log.lines())
            said += line.startsWith(QStringLiteral("ModelInstaller: the model in ") + modelFolder() + QStringLiteral(" cannot be loaded ("))
                && line.endsWith(QStringLiteral("); it does not count as installed"));
        EXPECT_EQ(said, c.missing ? 0 : 1) << log.lines().join(QLatin1Char('\n')).toStdString();

        // Taken per case because archiveGets accumulates across all cases on the shared server;
        // each reinstall must add exactly one GET.
        const int before = archiveGets();
        const Outcome<QString> outcome = install();
        EXPECT_EQ(outcome.value.value_or(QString()), modelFolder()) << errorText(outcome).toStdString();
        EXPECT_EQ(archiveGets(), before + 1);
        EXPECT_TRUE(ModelInstaller::isInstalled(QStringLiteral("base.en")));
    }
}

TEST_F(ModelInstallerTest, IncompleteFolderIsReplacedByAFreshDownload)
{
    writeModelFolder(modelFolder());
    QFile::remove(modelFolder() + QStringLiteral("/model.safetensors"));
    // The extra file shows that the fresh download replaces the old folder as a whole instead of
    // unpacking into it.
    writeFile(modelFolder() + QStringLiteral("/stale.bin"), "old");
    EXPECT_FALSE(ModelInstaller::isInstalled(QStringLiteral("base.en")));
    serveArchive(makeZip(modelFiles()));

    const Outcome<QString> outcome = install();
    ASSERT_TRUE(outcome.value) << errorText(outcome).toStdString();
    EXPECT_EQ(archiveGets(), 1);
    EXPECT_TRUE(ModelInstaller::isComplete(modelFolder()));
    EXPECT_FALSE(QFileInfo::exists(modelFolder() + QStringLiteral("/stale.bin")));
    EXPECT_TRUE(ModelInstaller::isInstalled(QStringLiteral("base.en")));
}

TEST_F(ModelInstallerTest, BothArchiveLayoutsInstallTheSameFolder)
{
    // Each case serves the same model files under a different archive layout, and all must produce
    // one identical folder.
    struct Case {
        const char* name;
        QList<ZipEntry> entries;
    };
    const QList<Case> cases = {
        {"files at the top", modelFiles()},
        {"model folder inside", modelFiles(QStringLiteral("openai_whisper-base.en/"))},
        {"with folder entries and ./", QList<ZipEntry>{{QStringLiteral("openai_whisper-base.en/"), {}, ZipEntry::Kind::folder}}
                                           + modelFiles(QStringLiteral("./openai_whisper-base.en/"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing first makes every case download again instead of finding the previous case's
        // folder.
        ModelInstaller::remove(QStringLiteral("base.en"));
        serveArchive(makeZip(c.entries));
        const Outcome<QString> outcome = install();
        ASSERT_EQ(outcome.value.value_or(QString()), modelFolder()) << errorText(outcome).toStdString();
        for (const ZipEntry& file : modelFiles())
            EXPECT_EQ(readFile(modelFolder() + QLatin1Char('/') + file.name), file.data) << file.name.toStdString();
        // The per-variant staging folder is gone after a successful install.
        EXPECT_FALSE(QFileInfo::exists(ModelSource::stagingFolder(QStringLiteral("base.en"))));
        // No download file with the kiv- prefix remains in the TMPDIR that the fixture set.
        EXPECT_TRUE(tempFilesStartingWith(QStringLiteral("kiv-")).isEmpty());
    }
    // Every download announced its end, and the progress ended at the whole archive.
    EXPECT_EQ(finished, QStringList(cases.size(), QStringLiteral("base.en")));
    ASSERT_FALSE(progress.isEmpty());
    // The last report is exactly 1.0, not merely close to it.
    EXPECT_EQ(progress.last(), qMakePair(QStringLiteral("base.en"), 1.0));
}

TEST_F(ModelInstallerTest, IncompleteArchiveLeavesAMarkerWithItsSize)
{
    QList<ZipEntry> entries = modelFiles();
    // The existing comment names the dropped file; the expected message below is compared exactly
    // as written.
    entries.removeFirst();  // no config.json
    const QByteArray zip = makeZip(entries);
    serveArchive(zip);

    const Outcome<QString> outcome = install();
    EXPECT_EQ(errorText(outcome),
              QStringLiteral("Could not unpack model: archive is missing required model files (model.mil)."));
    const auto error = errorAs<ModelInstaller::InstallError>(outcome);
    ASSERT_TRUE(error);
    // Reports an extract error, not a download error, because the transfer itself succeeded.
    EXPECT_EQ(error->kind(), ModelInstaller::InstallError::Kind::extract);
    EXPECT_FALSE(QFileInfo::exists(modelFolder()));
    // The marker holds the archive's byte count in decimal, so a 12345-byte zip leaves "12345";
    // MarkerDecidesWhetherToTryAgain reads it back against the host's announced size.
    EXPECT_EQ(readFile(marker()), QByteArray::number(zip.size()));
    EXPECT_TRUE(tempFilesStartingWith(QStringLiteral("kiv-")).isEmpty());
}

TEST_F(ModelInstallerTest, MarkerDecidesWhetherToTryAgain)
{
    const QByteArray zip = makeZip(modelFiles());
    const QByteArray size = QByteArray::number(zip.size());
    // marker is what the marker file holds before the install, headLength what HEAD announces, and
    // refused whether the installer must decline without sending a GET.
    struct Case {
        const char* name;
        QByteArray marker;
        std::optional<qint64> headLength;  // none: HEAD answered without a length
        bool refused;
    };
    // From these cases, refusal needs the marker to read as the very number HEAD announces, with
    // surrounding whitespace, a line end and a leading plus allowed; for a zip of N bytes, " +N
    // \r\n" with HEAD N is refused, while N with HEAD N+1, or N with no length, is fetched.
    const QList<Case> cases = {
        {"same size with a line end", size + "\n", zip.size(), true},
        {"same size with spaces and a sign", " +" + size + " \r\n", zip.size(), true},
        {"another size", size + "\n", zip.size() + 1, false},
        {"no length in the answer", size, std::nullopt, false},
        {"not a number", "abc", zip.size(), false},
        {"empty", "", zip.size(), false},
        {"digits then letters", size + "x", zip.size(), false},
        {"beyond 64 bits", "99999999999999999999", zip.size(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing clears the folder from the previous case, so every install has to decide using
        // the marker.
        ModelInstaller::remove(QStringLiteral("base.en"));
        ASSERT_TRUE(writeFile(marker(), c.marker));
        const int getsBefore = archiveGets();
        // Each case installs a handler that serves the zip, changing only the HEAD answer: whether
        // Content-Length is sent and what length it announces.
        server.route(archivePath, [&](const LocalHttpServer::Request& request) {
            Response response = Response::ok(zip);
            if (request.method == "HEAD") {
                response.sendContentLength = c.headLength.has_value();
                response.announcedLength = c.headLength;
            }
            return response;
        });

        const Outcome<QString> outcome = install();
        if (c.refused) {
            EXPECT_EQ(errorText(outcome),
                      QStringLiteral("Could not unpack model: known-corrupt hosted archive; using fallback."));
            EXPECT_EQ(archiveGets(), getsBefore);
            // A refused install leaves the marker byte for byte as it was.
            EXPECT_EQ(readFile(marker()), c.marker);
        } else {
            EXPECT_TRUE(outcome.value) << errorText(outcome).toStdString();
            EXPECT_EQ(archiveGets(), getsBefore + 1);
            // A successful install deletes the marker.
            EXPECT_FALSE(QFileInfo::exists(marker()));
        }
    }
}

TEST_F(ModelInstallerTest, FailedSizeRequestClearsTheMarker)
{
    // Nothing listens at this port by the time the request is made.
    quint16 closedPort = 0;
    {
        // The server listens only inside this block, so its port is free again once the block
        // ends.
        LocalHttpServer gone;
        ASSERT_TRUE(gone.listen());
        closedPort = gone.port();
    }
    // This ScopedEnv overrides the fixture's host for the rest of the test and is destroyed before
    // the fixture's own.
    ScopedEnv host("KIV_MODEL_HOST", "http://127.0.0.1:" + QByteArray::number(closedPort) + "/models");
    ASSERT_TRUE(writeFile(marker(), "1234"));
    const Outcome<QString> outcome = install();
    // The marker is removed even though the size request failed at the transport level.
    EXPECT_FALSE(QFileInfo::exists(marker()));
    const auto error = errorAs<DownloadError>(outcome);
    ASSERT_TRUE(error) << errorText(outcome).toStdString();
    EXPECT_EQ(error->kind(), DownloadError::Kind::transport);
}

TEST_F(ModelInstallerTest, HttpErrorsBecomeDownloadErrors)
{
    for (const int status : {404, 500, 403}) {
        SCOPED_TRACE(status);
        // A 5000-byte error body shows that the body of an HTTP error is not installed.
        Response response = Response::withStatus(status, QByteArray(5000, 'e'));
        server.route(archivePath, response);
        const Outcome<QString> outcome = install();
        const auto error = errorAs<ModelInstaller::InstallError>(outcome);
        ASSERT_TRUE(error) << errorText(outcome).toStdString();
        EXPECT_EQ(error->kind(), ModelInstaller::InstallError::Kind::download);
        EXPECT_EQ(error->status(), status);
        EXPECT_EQ(error->errorDescription(), QStringLiteral("Model download failed (HTTP %1).").arg(status));
        // An HTTP error leaves no marker, unlike an archive that arrives whole but lacks files.
        EXPECT_FALSE(QFileInfo::exists(marker()));
        EXPECT_FALSE(QFileInfo::exists(modelFolder()));
        EXPECT_TRUE(tempFilesStartingWith(QStringLiteral("kiv-")).isEmpty());
    }
    // Each of the three failed downloads still sends one end report.
    EXPECT_EQ(finished.size(), 3);
}

TEST_F(ModelInstallerTest, ArchiveWithoutLengthInstallsWithoutProgress)
{
    Response response = Response::ok(makeZip(modelFiles()));
    // Without Content-Length, sent in 1000-byte chunks, no fraction can be computed, so the
    // installer reports no progress and still finishes.
    response.sendContentLength = false;
    response.chunkSize = 1000;
    server.route(archivePath, response);

    const Outcome<QString> outcome = install();
    EXPECT_TRUE(outcome.value) << errorText(outcome).toStdString();
    EXPECT_TRUE(progress.isEmpty());
    EXPECT_EQ(finished, QStringList{QStringLiteral("base.en")});
}

TEST_F(ModelInstallerTest, ProgressRisesToTheWholeArchive)
{
    Response response = Response::ok(makeZip(modelFiles()));
    // The server pauses after half the body until releaseStalled is called.
    response.stallAfter = response.body.size() / 2;
    server.route(archivePath, response);
    // The second half is sent once the first report has arrived.
    ModelDownloadProgress::onProgress = [this](const QString& variant, double fraction) {
        progress.append({variant, fraction});
        server.releaseStalled();
    };

    const Outcome<QString> outcome = install();
    ASSERT_TRUE(outcome.value) << errorText(outcome).toStdString();
    ASSERT_GE(progress.size(), 2);
    // The fractions never decrease from one report to the next.
    for (qsizetype i = 1; i < progress.size(); ++i)
        EXPECT_LE(progress[i - 1].second, progress[i].second);
    EXPECT_GT(progress.first().second, 0.0);
    EXPECT_LT(progress.first().second, 1.0);
    EXPECT_EQ(progress.last().second, 1.0);
}

TEST_F(ModelInstallerTest, ShortBodyIsATransportFailure)
{
    Response response = Response::ok(makeZip(modelFiles()));
    // Announcing 500 bytes more than the body holds makes the connection end early, which the
    // installer must treat as a transport failure, not as a complete archive.
    response.announcedLength = response.body.size() + 500;
    server.route(archivePath, response);

    const Outcome<QString> outcome = install();
    const auto error = errorAs<DownloadError>(outcome);
    ASSERT_TRUE(error) << errorText(outcome).toStdString();
    EXPECT_EQ(error->kind(), DownloadError::Kind::transport);
    EXPECT_FALSE(QFileInfo::exists(modelFolder()));
    EXPECT_TRUE(tempFilesStartingWith(QStringLiteral("kiv-")).isEmpty());
}

TEST_F(ModelInstallerTest, CancellingDuringTheTransferStopsIt)
{
    Response response = Response::ok(makeZip(modelFiles()));
    // With 200-byte chunks and a pause after 400 bytes, the transfer is still in progress when the
    // cancel arrives.
    response.chunkSize = 200;
    response.stallAfter = 400;  // then nothing more arrives
    server.route(archivePath, response);

    CancelToken cancel;
    // Cancelling 100 ms after the GET arrives, on a timer parented to the server, ensures the
    // cancel lands during the transfer; the timer lambda cancels a copy of the token given to
    // install, and the test expects the install to see it.
    QObject::connect(&server, &LocalHttpServer::requestReceived, &server, [&](const LocalHttpServer::Request& r) {
        if (r.method == "GET")
            QTimer::singleShot(100, &server, [cancel] { cancel.cancel(); });
    });
    const Outcome<QString> outcome = install(QStringLiteral("base.en"), cancel);
    const auto error = errorAs<DownloadError>(outcome);
    ASSERT_TRUE(error) << errorText(outcome).toStdString();
    EXPECT_EQ(error->kind(), DownloadError::Kind::cancelled);
    EXPECT_FALSE(QFileInfo::exists(modelFolder()));
    EXPECT_TRUE(tempFilesStartingWith(QStringLiteral("kiv-")).isEmpty());
    EXPECT_EQ(finished, QStringList{QStringLiteral("base.en")});
    // The client must close its connection, since the stalled server never ends the response on
    // its own.
    EXPECT_TRUE(waitUntil([&] { return server.openConnections() == 0; }));
}

TEST_F(ModelInstallerTest, UnpackingFailuresNameTheReason)
{
    struct Case {
        const char* name;
        QByteArray archive;
        QString reason;  // part of the description
    };
    const QList<Case> cases = {
        {"not a zip", QByteArray(4000, 'z'), QStringLiteral("Could not unpack model: ")},
        {"climbs out", makeZip(modelFiles() + QList<ZipEntry>{{QStringLiteral("../escaped.txt"), "x"}}),
         QStringLiteral("unsafe path in archive: ../escaped.txt")},
        {"symlink", makeZip(modelFiles() + QList<ZipEntry>{{QStringLiteral("link"), {}, ZipEntry::Kind::symlink,
                                                            QStringLiteral("/etc/passwd")}}),
         QStringLiteral("not a plain file or folder: link")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serveArchive(c.archive);
        const Outcome<QString> outcome = install();
        const auto error = errorAs<ModelInstaller::InstallError>(outcome);
        ASSERT_TRUE(error) << errorText(outcome).toStdString();
        EXPECT_EQ(error->kind(), ModelInstaller::InstallError::Kind::extract);
        EXPECT_TRUE(error->errorDescription().contains(c.reason)) << error->errorDescription().toStdString();
        EXPECT_TRUE(error->errorDescription().endsWith(QLatin1Char('.')));
        EXPECT_FALSE(QFileInfo::exists(modelFolder()));
        // An entry naming ../escaped.txt must not produce a file one level above the model folder.
        EXPECT_FALSE(QFileInfo::exists(ModelSource::installDirectory() + QStringLiteral("/escaped.txt")));
        // A failed unpacking caused by the archive's content leaves no marker.
        EXPECT_FALSE(QFileInfo::exists(marker()));
        // What was unpacked before the refusal does not wait for the next attempt.
        EXPECT_EQ(stagingLeft(), QStringList());
        EXPECT_TRUE(tempFilesStartingWith(QStringLiteral("kiv-")).isEmpty());
    }
    // A staging folder left by a failed unpacking is cleared by the next download.
    serveArchive(makeZip(modelFiles()));
    ASSERT_TRUE(install().value);
    EXPECT_FALSE(QFileInfo::exists(ModelSource::stagingFolder(QStringLiteral("base.en"))));
}

TEST_F(ModelInstallerTest, RemoveDeletesOnlyTheDownloadedFolder)
{
    writeModelFolder(modelFolder());
    // Written so the test can show that remove deletes only the folder and leaves the marker in
    // place.
    ASSERT_TRUE(writeFile(marker(), "12"));
    ModelInstaller::remove(QStringLiteral("base.en"));
    EXPECT_FALSE(QFileInfo::exists(modelFolder()));
    EXPECT_TRUE(QFileInfo::exists(marker()));
    ModelInstaller::remove(QStringLiteral("base.en"));  // missing: silently nothing

    // A name with a path separator never reaches the file system.
    QDir().mkpath(ModelSource::localFolder(QStringLiteral("x")));
    const QString outside = ModelSource::installDirectory() + QStringLiteral("/keep");
    writeModelFolder(outside);
    ModelInstaller::remove(QStringLiteral("x/../keep"));
    EXPECT_TRUE(QFileInfo::exists(outside + QStringLiteral("/config.json")));
    EXPECT_FALSE(ModelInstaller::isInstalled(QStringLiteral("x/../keep")));
    // The install refuses the name as unsafeName before sending any request, so the server log
    // stays empty.
    const auto error = errorAs<DownloadError>(install(QStringLiteral("x/../keep")));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DownloadError::Kind::unsafeName);
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(ModelInstallerTest, TwoInstallsOfOneVariantBothSucceed)
{
    // Both transfers end together, so both archives are unpacked at the same time.
    Response response = Response::ok(makeZip(modelFiles()));
    // Pausing after 100 bytes holds both transfers until both GETs have arrived; releasing them
    // together makes both unpack at once.
    response.stallAfter = 100;
    server.route(archivePath, response);
    // Both tasks start without being awaited; waitUntil spins the event loop so both requests can
    // reach the server.
    QCoro::Task<QString> first = ModelInstaller::ensureInstalled(QStringLiteral("base.en"));
    QCoro::Task<QString> second = ModelInstaller::ensureInstalled(QStringLiteral("base.en"));
    ASSERT_TRUE(waitUntil([&] { return archiveGets() == 2; }));
    server.releaseStalled();
    // Each task is awaited in turn; the second may already have finished by then.
    const Outcome<QString> a = await(std::move(first));
    const Outcome<QString> b = await(std::move(second));
    QCoreApplication::processEvents();  // the relay's end notices
    EXPECT_EQ(finished, QStringList(2, QStringLiteral("base.en")));
    EXPECT_EQ(a.value.value_or(QString()), modelFolder()) << errorText(a).toStdString();
    EXPECT_EQ(b.value.value_or(QString()), modelFolder()) << errorText(b).toStdString();
    EXPECT_TRUE(ModelInstaller::isComplete(modelFolder()));
    for (const ZipEntry& file : modelFiles())
        EXPECT_EQ(readFile(modelFolder() + QLatin1Char('/') + file.name), file.data) << file.name.toStdString();
    EXPECT_FALSE(QFileInfo::exists(marker()));
    // Two concurrent installs leave no staging folder behind.
    EXPECT_EQ(stagingLeft(), QStringList());
    EXPECT_TRUE(tempFilesStartingWith(QStringLiteral("kiv-")).isEmpty());
}

TEST_F(ModelInstallerTest, StagingLeftByACrashIsClearedLater)
{
    // Four staging folders: base.en's plain one, an old and a fresh one with suffixes, and an old
    // one for another variant.
    const QString staging = ModelSource::stagingFolder(QStringLiteral("base.en"));
    const QString crashed = staging + QStringLiteral("-old123");
    const QString running = staging + QStringLiteral("-new456");
    const QString otherVariant = ModelSource::stagingFolder(QStringLiteral("base")) + QStringLiteral("-old789");
    for (const QString& folder : {staging, crashed, running, otherVariant})
        writeModelFolder(folder);
    // Folders a crash left hours ago; one just made belongs to an install still running.
    for (const QString& folder : {crashed, otherVariant}) {
        // Two hours (7200 seconds) back, set as both access and modification time; the fresh
        // folder keeps the current time.
        const time_t twoHoursAgo = time(nullptr) - 7200;
        const utimbuf times{twoHoursAgo, twoHoursAgo};
        ASSERT_EQ(utime(QFile::encodeName(folder).constData(), &times), 0);
    }
    serveArchive(makeZip(modelFiles()));
    ASSERT_TRUE(install().value);
    // What must remain is the other variant's folder, even though it is old, and base.en's fresh
    // one; base.en's old one and its plain folder must be gone; QDir's name sort sets the order.
    EXPECT_EQ(stagingLeft(), (QStringList{QFileInfo(otherVariant).fileName(), QFileInfo(running).fileName()}));
}

TEST_F(ModelInstallerTest, ArchiveLongerThanAnnouncedIsStopped)
{
    // The host announces one size, then sends more without saying how much.
    const QByteArray zip = makeZip(modelFiles());
    // HEAD announces 100 bytes fewer than the zip holds, while the GET omits Content-Length, so
    // the installer can learn the size only from HEAD.
    server.route(archivePath, [zip](const LocalHttpServer::Request& request) {
        Response r = Response::ok(zip);
        if (request.method == "HEAD")
            r.announcedLength = zip.size() - 100;
        else
            r.sendContentLength = false;
        return r;
    });
    ASSERT_TRUE(writeFile(marker(), "12345"));  // another size: the download is tried again
    const Outcome<QString> outcome = install();
    const auto error = errorAs<DownloadError>(outcome);
    ASSERT_TRUE(error) << "installed: " << errorText(outcome).toStdString();
    EXPECT_EQ(error->kind(), DownloadError::Kind::transport);
    // Receiving more bytes than HEAD announced stops the transfer with this exact message.
    EXPECT_EQ(errorText(outcome), QStringLiteral("The download is larger than expected."));
    EXPECT_FALSE(QFileInfo::exists(modelFolder()));
    EXPECT_TRUE(tempFilesStartingWith(QStringLiteral("kiv-")).isEmpty());
    // The stopped download still sends one end report.
    EXPECT_EQ(finished, QStringList{QStringLiteral("base.en")});
}

}  // namespace
