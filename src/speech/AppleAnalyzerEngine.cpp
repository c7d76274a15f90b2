/*
 * Drives the platform speech analyzer. It resolves the dictation locale, installs that locale's
 * asset, and transcribes a recording. Installations start through startInstallation, which runs
 * the body detached and reports through a QFuture. The engine keeps that future and its locale, so
 * a later call can join it or wait for it. Before installing, makeRoom may release other reserved
 * locales so the new one fits under the system limit. Blocking analyzer calls go through onPool.
 * transcribe runs its whole recognition pass on the thread pool and gives up on cancellation or
 * any error.
 */
#include "speech/AppleAnalyzerEngine.h"

#include "core/Log.h"
#include "core/UserDefaults.h"
#include "platform/SpeechAnalyzer.h"
#include "speech/DictationLanguage.h"
#include "speech/LocaleReservations.h"

#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>
#include <chrono>
#include <exception>
#include <limits>
#include <qcoro/qcorofuture.h>
#include <type_traits>

namespace {

const QString kDictationLanguageKey = QStringLiteral("dictationLanguage");
const QString kReservedOrderKey = QStringLiteral("reservedLocaleOrder");
// Recordings reach the engine as 16000 Hz mono samples. convert resamples them when the analyzer
// prefers another format.
const SpeechAudioFormat kInputFormat{16000.0, 1};

QString describe(const std::exception_ptr& error)
{
    // Rethrowing is the only way to read the message out of an exception_ptr.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error.");
    }
}

// Runs a blocking platform call on the thread pool; its exception comes back unchanged.
// Lambdas inside a co_await expression capture by reference only: g++ 12 destroys such a
// temporary twice, which is harmless only when its captures are trivially destructible.
template <typename Work>
QCoro::Task<std::invoke_result_t<Work&>> onPool(Work work)
{
    using Result = std::invoke_result_t<Work&>;
    // The pooled lambda cannot throw past QtConcurrent into the coroutine. So it parks the
    // exception here, and the exception is rethrown after the await.
    std::exception_ptr failure;
    if constexpr (std::is_void_v<Result>) {
        co_await QtConcurrent::run([&] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure)
            std::rethrow_exception(failure);
    } else {
        // An optional holds the result, so Result need not be default-constructible.
        std::optional<Result> value;
        co_await QtConcurrent::run([&] {
            try {
                value.emplace(work());
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure)
            std::rethrow_exception(failure);
        co_return std::move(*value);
    }
}

QCoro::Task<QString> currentLocale()
{
    // A missing setting resolves to the fallback locale.
    const std::optional<QString> stored = UserDefaults::standard().stringForKey(kDictationLanguageKey);
    const QStringList supported = co_await DictationLanguage::supportedIdentifiers();
    co_return DictationLanguage::resolve(stored, supported);
}

QStringList rememberedOrder()
{
    return UserDefaults::standard().stringArrayForKey(kReservedOrderKey).value_or(QStringList());
}

// Frees reservations when the system's limit is reached, then reserves the locale. Never fails.
QCoro::Task<> makeRoom(std::shared_ptr<SpeechAnalyzer> analyzer, QString locale)
{
    try {
        // Both values come from one pooled call, so the limit and the list are read together.
        const std::pair<int, QStringList> inventory = co_await onPool([&] {
            return std::pair<int, QStringList>(analyzer->maximumReservedLocales(), analyzer->reservedLocales());
        });
        const int maximum = inventory.first;
        const QStringList& reserved = inventory.second;
        // The current dictation locale is passed as the one to keep, so making room for another
        // locale never evicts it.
        const QString keep = co_await currentLocale();
        const QStringList evictions =
            LocaleReservations::evictions(rememberedOrder(), reserved, locale, QStringList{keep}, maximum);
        if (evictions.isEmpty())
            co_return;
        for (const QString& eviction : evictions) {
            // Evictions are compared in normal form, so the identifier is looked up again in the
            // analyzer's own spelling before it is released.
            const auto match = std::find_if(reserved.begin(), reserved.end(), [&](const QString& identifier) {
                return LocaleReservations::normalForm(identifier) == eviction;
            });
            // An eviction with no matching reserved identifier is skipped.
            if (match == reserved.end())
                continue;
            const QString identifier = *match;
            bool released = false;
            try {
                // A release that throws is treated the same as one that returns false. It is
                // logged as failed, and the loop moves on to the next eviction.
                released = co_await onPool([&] { return analyzer->release(identifier); });
            } catch (...) {
            }
            Log::line(QStringLiteral("[KIV-ANALYZER] released reserved locale ") + identifier + QStringLiteral(" (")
                      + (released ? QStringLiteral("ok") : QStringLiteral("failed"))
                      + QStringLiteral(") to make room for ") + locale);
        }
        std::exception_ptr reserveFailure;
        try {
            // The reservation failure is only logged. The installation request that follows still
            // runs.
            co_await onPool([&] { analyzer->reserve(locale); });
        } catch (...) {
            reserveFailure = std::current_exception();
        }
        if (reserveFailure)
            Log::line(QStringLiteral("[KIV-ANALYZER] reserve failed for ") + locale + QStringLiteral(": ")
                      + describe(reserveFailure));
    } catch (...) {
        // The installation request decides whether the asset can still be installed.
    }
}

QCoro::Task<> rememberReservation(std::shared_ptr<SpeechAnalyzer> analyzer, QString locale)
{
    try {
        // The order is read back from the analyzer after installing, so the remembered order
        // reflects what is actually reserved.
        const QStringList reserved = co_await onPool([&] { return analyzer->reservedLocales(); });
        UserDefaults::standard().setStringArray(
            kReservedOrderKey, LocaleReservations::updatedOrder(rememberedOrder(), reserved, locale));
    } catch (...) {
    }
}

enum class Installation {
    dictationLanguage,  // started by ensureAssetInstalled()
    chosenLocale,       // started by installAsset(for:), remembers the reservation
};

QCoro::Task<> installationBody(QString locale, Installation kind)
{
    // The coroutine holds its own shared_ptr, so the analyzer stays alive for the whole
    // installation.
    const std::shared_ptr<SpeechAnalyzer> analyzer = SpeechAnalyzer::shared();
    co_await makeRoom(analyzer, locale);
    std::shared_ptr<SpeechAssetInstallation> request =
        co_await onPool([&] { return std::shared_ptr(analyzer->assetInstallationRequest(locale)); });
    // A null request means there is nothing to download, so no timing is logged. For a chosen
    // locale, the reservation is not remembered either.
    if (!request)
        co_return;  // already installed
    const auto start = std::chrono::steady_clock::now();
    co_await onPool([&] { request->downloadAndInstall(); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Only chosenLocale installations update the remembered reservation order. dictationLanguage
    // installations only log their time.
    if (kind == Installation::dictationLanguage) {
        Log::line(QString::asprintf("[KIV-ANALYZER] asset ready in %.1fs", seconds));
    } else {
        Log::line(QStringLiteral("[KIV-ANALYZER] asset for ") + locale
                  + QString::asprintf(" ready in %.1fs", seconds));
        co_await rememberReservation(analyzer, locale);
    }
}

// Runs on its own; whoever started it handles the outcome through the promise's future.
QCoro::Task<> runInstallation(QString locale, Installation kind, QPromise<void> promise)
{
    try {
        co_await installationBody(locale, kind);
    } catch (...) {
        // The exception is stored in the promise, so whoever awaits the future sees it rethrown.
        promise.setException(std::current_exception());
    }
    promise.finish();
}

QFuture<void> startInstallation(const QString& locale, Installation kind)
{
    QPromise<void> promise;
    const QFuture<void> future = promise.future();
    // The promise is started before the body runs, so the future already counts as running when it
    // is returned.
    promise.start();
    // The promise is moved into the coroutine, which then owns it until it calls finish.
    runInstallation(locale, kind, std::move(promise));
    return future;
}

struct Settled {
    std::exception_ptr failure;
};

// Waits for an installation and hands its failure back instead of throwing it.
QCoro::Task<Settled> settle(QFuture<void> installation)
{
    Settled settled;
    try {
        co_await installation;
    } catch (...) {
        // The failure is returned as a value, so callers can clear their state before rethrowing.
        settled.failure = std::current_exception();
    }
    co_return settled;
}

struct Pass {
    std::optional<STTResult> result;
    std::optional<QString> error;
};

}  // namespace

AppleAnalyzerEngine& AppleAnalyzerEngine::shared()
{
    static AppleAnalyzerEngine* engine = new AppleAnalyzerEngine;
    return *engine;
}

AppleAnalyzerEngine::AppleAnalyzerEngine() = default;

QCoro::Task<> AppleAnalyzerEngine::ensureLoaded(QString) { co_await ensureAssetInstalled(); }

QCoro::Task<> AppleAnalyzerEngine::ensureAssetInstalled()
{
    const QString locale = co_await currentLocale();
    // Joining applies only to the same locale. Awaiting a future that has already finished returns
    // at once, so a completed installation is not repeated. A failed one was reset, so it is
    // retried.
    if (m_assetInstall && m_installedLocale == locale) {
        const QFuture<void> running = *m_assetInstall;
        co_await running;
        co_return;
    }
    // An installation for another locale keeps running on its own.
    m_installedLocale = locale;
    const QFuture<void> installation = startInstallation(locale, Installation::dictationLanguage);
    m_assetInstall = installation;
    const Settled settled = co_await settle(installation);
    if (!settled.failure)
        co_return;
    // Only the future is cleared on failure. m_installedLocale keeps the failed locale, and the
    // next call starts a new installation.
    m_assetInstall.reset();
    Log::line(QStringLiteral("[KIV-ANALYZER] asset install failed: ") + describe(settled.failure));
    std::rethrow_exception(settled.failure);
}

QCoro::Task<> AppleAnalyzerEngine::installAsset(QString locale)
{
    // Waits for whatever installation is running, whatever its locale. Its failure is dropped by
    // settle.
    if (m_assetInstall) {
        const QFuture<void> running = *m_assetInstall;
        co_await settle(running);
    }
    const QFuture<void> installation = startInstallation(locale, Installation::chosenLocale);
    m_assetInstall = installation;
    m_installedLocale = locale;
    const Settled settled = co_await settle(installation);
    if (!settled.failure)
        co_return;
    m_assetInstall.reset();
    // Unlike ensureAssetInstalled, this clears the locale as well, so installedLocale reports
    // nothing after a failed chosen install.
    m_installedLocale.reset();
    std::rethrow_exception(settled.failure);
}

std::optional<SpeechAudioBuffer> AppleAnalyzerEngine::makeBuffer(const std::vector<float>& samples,
                                                                 const SpeechAudioFormat& format)
{
    // More than 2^32−1 frames cannot be counted in the quint32 frame fields, so such a recording
    // is refused instead of being truncated.
    if (samples.empty() || samples.size() > std::numeric_limits<quint32>::max() || format.channels < 1)
        return std::nullopt;
    SpeechAudioBuffer buffer;
    buffer.format = format;
    buffer.frameCapacity = quint32(samples.size());
    buffer.frameLength = buffer.frameCapacity;
    // The sample array has room for frames × channels. The recording is copied into its start, and
    // the rest stays zero.
    buffer.samples.assign(samples.size() * std::size_t(format.channels), 0.0f);
    std::copy(samples.begin(), samples.end(), buffer.samples.begin());
    return buffer;
}

std::optional<SpeechAudioBuffer> AppleAnalyzerEngine::convert(SpeechAnalyzer& analyzer,
                                                              const SpeechAudioBuffer& buffer,
                                                              const SpeechAudioFormat& format)
{
    // The negated comparisons also reject a NaN rate, not only zero and negative ones.
    if (!(buffer.format.sampleRate > 0.0) || !(format.sampleRate > 0.0))
        return std::nullopt;
    // The capacity is the resampled frame count plus 1024 frames. For example, 16000 frames at
    // 16000 Hz converted to 48000 Hz give 3 × 16000 + 1024 = 49024.
    const double capacity = format.sampleRate / buffer.format.sampleRate * double(buffer.frameLength) + 1024.0;
    // A capacity that cannot fit in quint32 yields no buffer rather than a wrapped size.
    if (capacity > double(std::numeric_limits<quint32>::max()))
        return std::nullopt;
    return analyzer.convert(buffer, format, quint32(capacity));
}

QCoro::Task<std::optional<STTResult>> AppleAnalyzerEngine::transcribe(std::vector<float> samples, QStringList hints,
                                                                      CancelToken cancel)
{
    std::exception_ptr installFailure;
    try {
        // Every transcription first makes sure the current locale's asset is installed. A failure
        // is logged, and the result is nothing.
        co_await ensureAssetInstalled();
    } catch (...) {
        installFailure = std::current_exception();
    }
    if (installFailure) {
        Log::line(QStringLiteral("[KIV-ANALYZER] error: ") + describe(installFailure));
        co_return std::nullopt;
    }
    // After a successful ensureAssetInstalled the locale is set. The "en-US" literal covers only
    // the case where it is not.
    const QString locale = m_installedLocale.value_or(QStringLiteral("en-US"));
    const std::shared_ptr<SpeechAnalyzer> analyzer = SpeechAnalyzer::shared();

    // The lambda captures by reference, following the rule given at onPool. A Pass with neither
    // result nor error means no samples, a failed conversion or cancellation, which returns
    // nothing without logging.
    const Pass pass = co_await QtConcurrent::run([&]() -> Pass {
        try {
            const std::unique_ptr<SpeechTranscription> transcription = analyzer->makeTranscription(locale);
            if (!hints.isEmpty())
                transcription->setContext(hints);
            std::optional<SpeechAudioBuffer> buffer = makeBuffer(samples, kInputFormat);
            if (!buffer)
                return {};
            // The buffer is converted only when the transcription names a preferred format.
            // Otherwise the 16000 Hz mono buffer is used as-is.
            if (const std::optional<SpeechAudioFormat> best = transcription->bestAvailableAudioFormat()) {
                buffer = convert(*analyzer, *buffer, *best);
                if (!buffer)
                    return {};
            }
            // Cancellation is checked once before recognition starts. Once started, the pass runs
            // to the end.
            if (cancel.isCancelled())
                return {};
            transcription->start();
            transcription->append(*buffer);
            transcription->finishInput();
            transcription->finalizeAndFinishThroughEndOfInput();
            QString text;
            // Only final results are concatenated, in order. Interim results are dropped.
            for (const SpeechTranscriberResult& result : transcription->results())
                if (result.isFinal)
                    text += result.text;
            return {STTResult{text, text, 0.0f}, std::nullopt};
        } catch (...) {
            return {std::nullopt, describe(std::current_exception())};
        }
    });
    if (pass.error) {
        Log::line(QStringLiteral("[KIV-ANALYZER] error: ") + *pass.error);
        co_return std::nullopt;
    }
    // Cancellation is checked again after the pass, so a result that arrives after cancelling is
    // discarded.
    if (cancel.isCancelled())
        co_return std::nullopt;
    co_return pass.result;
}
