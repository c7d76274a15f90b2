/*
 * Implements the scripted speech analyzer around a single State, shared by the analyzer and by
 * every installation and transcription it hands out, all guarded by one mutex. The test's setters
 * write that state, and the overridden analyzer calls read it while appending what they were asked
 * into record lists. Installations and transcriptions keep writing into the same state after being
 * handed out. A download can block on the condition variable until releaseDownloads() clears the
 * hold, which the destructor also does so that no worker stays waiting on it.
 */
#include "FakeSpeechAnalyzer.h"

#include <condition_variable>
#include <mutex>

// Held through shared_ptr, so objects handed out can still reach it after the analyzer itself is
// destroyed.
struct FakeSpeechAnalyzer::State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool available = true;
    QStringList supported;
    // Ten until the test sets another value; reserve() never compares against it.
    int maximum = 10;
    QStringList reserved;
    QSet<QString> installed;
    QSet<QString> failingReleases;
    // reserveFailure stays set and makes every later reserve() throw. downloadFailure is cleared
    // by the first download that meets it.
    std::optional<QString> reserveFailure;
    std::optional<QString> downloadFailure;
    bool downloadsHeld = false;
    std::optional<SpeechAudioFormat> bestFormat;
    bool conversionFails = false;
    std::optional<QString> startFailure;
    QList<SpeechTranscriberResult> results;

    QStringList releases;
    QStringList reservations;
    QStringList requests;
    QStringList downloads;
    // Shared pointers, so each FakeTranscription writes straight into the record listed here.
    QList<std::shared_ptr<FakeSpeechAnalyzer::Transcription>> transcriptions;
    QList<FakeSpeechAnalyzer::Conversion> conversions;
};

namespace {

class FakeInstallation : public SpeechAssetInstallation {
public:
    FakeInstallation(std::shared_ptr<FakeSpeechAnalyzer::State> state, QString locale)
        : m_state(std::move(state))
        , m_locale(std::move(locale))
    {
    }
    // The wait releases the mutex while held, which lets the test call releaseDownloads(). A
    // failure is consumed before throwing, so only one download fails, and a failed download marks
    // nothing installed.
    void downloadAndInstall() override
    {
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait(lock, [this] { return !m_state->downloadsHeld; });
        if (m_state->downloadFailure) {
            const QString message = *m_state->downloadFailure;
            m_state->downloadFailure.reset();
            throw SpeechAnalyzerError(message.toStdString());
        }
        m_state->downloads.append(m_locale);
        m_state->installed.insert(m_locale);
    }

private:
    std::shared_ptr<FakeSpeechAnalyzer::State> m_state;
    QString m_locale;
};

class FakeTranscription : public SpeechTranscription {
public:
    FakeTranscription(std::shared_ptr<FakeSpeechAnalyzer::State> state,
                      std::shared_ptr<FakeSpeechAnalyzer::Transcription> record)
        : m_state(std::move(state))
        , m_record(std::move(record))
    {
    }
    void setContext(const QStringList& strings) override
    {
        std::lock_guard lock(m_state->mutex);
        m_record->context = strings;
    }
    std::optional<SpeechAudioFormat> bestAvailableAudioFormat() override
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->bestFormat;
    }
    void start() override
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->startFailure)
            throw SpeechAnalyzerError(m_state->startFailure->toStdString());
        m_record->started = true;
    }
    void append(const SpeechAudioBuffer& buffer) override
    {
        std::lock_guard lock(m_state->mutex);
        m_record->appended.append(buffer);
    }
    // Records nothing; only finalizeAndFinishThroughEndOfInput marks a record finalized.
    void finishInput() override {}
    void finalizeAndFinishThroughEndOfInput() override
    {
        std::lock_guard lock(m_state->mutex);
        m_record->finalized = true;
    }
    std::vector<SpeechTranscriberResult> results() override
    {
        std::lock_guard lock(m_state->mutex);
        // Every transcription returns the same scripted results, copied into a fresh vector from
        // the shared list.
        return {m_state->results.begin(), m_state->results.end()};
    }

private:
    std::shared_ptr<FakeSpeechAnalyzer::State> m_state;
    std::shared_ptr<FakeSpeechAnalyzer::Transcription> m_record;
};

}  // namespace

FakeSpeechAnalyzer::FakeSpeechAnalyzer()
    : m_state(std::make_shared<State>())
{
}

// Lifts any hold so an installation waiting in downloadAndInstall returns instead of blocking on a
// vanished analyzer.
FakeSpeechAnalyzer::~FakeSpeechAnalyzer() { releaseDownloads(); }

// Locks the shared mutex until the end of the enclosing scope; the setters and readers below rely
// on it.
#define LOCKED std::lock_guard lock(m_state->mutex)

void FakeSpeechAnalyzer::setAvailable(bool available) { LOCKED; m_state->available = available; }
void FakeSpeechAnalyzer::setSupportedLocales(const QStringList& locales) { LOCKED; m_state->supported = locales; }
void FakeSpeechAnalyzer::setMaximumReservedLocales(int maximum) { LOCKED; m_state->maximum = maximum; }
void FakeSpeechAnalyzer::setReservedLocales(const QStringList& locales) { LOCKED; m_state->reserved = locales; }
void FakeSpeechAnalyzer::setInstalledLocales(const QStringList& locales)
{
    LOCKED;
    m_state->installed = QSet<QString>(locales.begin(), locales.end());
}
void FakeSpeechAnalyzer::failRelease(const QString& locale) { LOCKED; m_state->failingReleases.insert(locale); }
void FakeSpeechAnalyzer::failReserve(const QString& message) { LOCKED; m_state->reserveFailure = message; }
void FakeSpeechAnalyzer::failNextDownload(const QString& message) { LOCKED; m_state->downloadFailure = message; }
void FakeSpeechAnalyzer::holdDownloads() { LOCKED; m_state->downloadsHeld = true; }
void FakeSpeechAnalyzer::releaseDownloads()
{
    {
        LOCKED;
        m_state->downloadsHeld = false;
    }
    // Notified after the lock is dropped, so woken waiters can take the mutex at once.
    m_state->changed.notify_all();
}
void FakeSpeechAnalyzer::setBestFormat(std::optional<SpeechAudioFormat> format) { LOCKED; m_state->bestFormat = format; }
void FakeSpeechAnalyzer::failConversion(bool fail) { LOCKED; m_state->conversionFails = fail; }
void FakeSpeechAnalyzer::failStart(const QString& message) { LOCKED; m_state->startFailure = message; }
void FakeSpeechAnalyzer::setResults(QList<SpeechTranscriberResult> results) { LOCKED; m_state->results = std::move(results); }

QStringList FakeSpeechAnalyzer::reservedNow() const { LOCKED; return m_state->reserved; }
QStringList FakeSpeechAnalyzer::releases() const { LOCKED; return m_state->releases; }
QStringList FakeSpeechAnalyzer::reservations() const { LOCKED; return m_state->reservations; }
QStringList FakeSpeechAnalyzer::requests() const { LOCKED; return m_state->requests; }
QStringList FakeSpeechAnalyzer::downloads() const { LOCKED; return m_state->downloads; }

QList<FakeSpeechAnalyzer::Transcription> FakeSpeechAnalyzer::transcriptions() const
{
    LOCKED;
    QList<Transcription> copies;
    // The records are copied under the lock, giving the test a snapshot that later appends by live
    // transcriptions do not change.
    for (const auto& record : m_state->transcriptions)
        copies.append(*record);
    return copies;
}

QList<FakeSpeechAnalyzer::Conversion> FakeSpeechAnalyzer::conversions() const { LOCKED; return m_state->conversions; }

bool FakeSpeechAnalyzer::isAvailable() const { LOCKED; return m_state->available; }
QStringList FakeSpeechAnalyzer::supportedLocales() { LOCKED; return m_state->supported; }
int FakeSpeechAnalyzer::maximumReservedLocales() { LOCKED; return m_state->maximum; }
QStringList FakeSpeechAnalyzer::reservedLocales() { LOCKED; return m_state->reserved; }

bool FakeSpeechAnalyzer::release(const QString& locale)
{
    LOCKED;
    // Every attempt is recorded, failing ones too. A failing locale stays reserved and false is
    // returned.
    m_state->releases.append(locale);
    if (m_state->failingReleases.contains(locale))
        return false;
    m_state->reserved.removeAll(locale);
    return true;
}

void FakeSpeechAnalyzer::reserve(const QString& locale)
{
    LOCKED;
    // The attempt is recorded before a scripted failure throws. A locale already reserved is not
    // added twice, e.g. reserving the same locale twice leaves one entry in reserved but two in
    // reservations.
    m_state->reservations.append(locale);
    if (m_state->reserveFailure)
        throw SpeechAnalyzerError(m_state->reserveFailure->toStdString());
    if (!m_state->reserved.contains(locale))
        m_state->reserved.append(locale);
}

std::unique_ptr<SpeechAssetInstallation> FakeSpeechAnalyzer::assetInstallationRequest(const QString& locale)
{
    LOCKED;
    m_state->requests.append(locale);
    // An installed locale gets nullptr instead of an installation, but the request is still
    // recorded.
    if (m_state->installed.contains(locale))
        return nullptr;
    return std::make_unique<FakeInstallation>(m_state, locale);
}

std::unique_ptr<SpeechTranscription> FakeSpeechAnalyzer::makeTranscription(const QString& locale)
{
    LOCKED;
    auto record = std::make_shared<Transcription>();
    record->locale = locale;
    m_state->transcriptions.append(record);
    return std::make_unique<FakeTranscription>(m_state, record);
}

std::optional<SpeechAudioBuffer> FakeSpeechAnalyzer::convert(const SpeechAudioBuffer& buffer,
                                                             const SpeechAudioFormat& format, quint32 frameCapacity)
{
    LOCKED;
    // The input's frame length, the requested format and the capacity are recorded before the
    // failure check, so failed conversions appear as well.
    m_state->conversions.append({format, frameCapacity, buffer.frameLength});
    if (m_state->conversionFails)
        return std::nullopt;
    // The buffer is copied unchanged except for format and capacity; frameLength stays the
    // input's.
    SpeechAudioBuffer converted = buffer;
    converted.format = format;
    converted.frameCapacity = frameCapacity;
    return converted;
}
