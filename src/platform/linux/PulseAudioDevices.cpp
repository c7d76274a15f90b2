/*
 * Keeps a cached picture of PulseAudio's default source, refreshed whenever the server reports a
 * server or source event. Public calls take m_callers, then the connection lock, connect on demand
 * (throttled after a failure) and answer from the cache. Each refresh is a chain of two queries:
 * server info names the default source, source info fills m_incoming, and refreshDone publishes it
 * into m_device and wakes waiters. m_pendingRefreshes counts chains still running, and
 * defaultInput waits for it to reach zero.
 */
#include "platform/linux/PulseAudioDevices.h"

#include "core/Log.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>

namespace {
constexpr std::chrono::milliseconds connectTimeout{1500};
constexpr std::chrono::milliseconds answerTimeout{1000};
// A server that could not be reached is asked again at most this often.
constexpr std::chrono::seconds retryInterval{2};

// Any of three signs counts: device bus "bluetooth", device API "bluez", or a source name starting
// with "bluez_". A missing proplist or property reads as an empty string.
bool isBluetoothSource(const pa_source_info& info)
{
    const auto property = [&](const char* key) {
        const char* value = info.proplist ? pa_proplist_gets(info.proplist, key) : nullptr;
        return QByteArray(value ? value : "");
    };
    return property(PA_PROP_DEVICE_BUS) == "bluetooth" || property(PA_PROP_DEVICE_API) == "bluez"
        || QByteArray(info.name ? info.name : "").startsWith("bluez_");
}
}  // namespace

PulseAudioDevices::PulseAudioDevices(QString server)
    : m_pulse(std::move(server))
{
    // The cache and the count are cleared on loss, so defaultInput neither reports a device from
    // the lost connection nor waits for refreshes that cannot finish.
    m_pulse.onDisconnected = [this] {
        m_device.reset();
        m_pendingRefreshes = 0;
        Log::line(QStringLiteral("[KIV-AUDIO] sound server connection lost: ") + m_pulse.lastError());
    };
}

PulseAudioDevices::~PulseAudioDevices()
{
    // The handler is cleared under the connection lock before disconnecting, so this object's
    // members are not touched from it during destruction.
    PulseConnection::Locker lock(m_pulse);
    m_pulse.onDisconnected = nullptr;
    m_pulse.disconnect();
}

bool PulseAudioDevices::connectIfNeeded(bool retryNow)
{
    if (m_pulse.isConnected())
        return true;
    const auto now = std::chrono::steady_clock::now();
    // After a failure, calls within two seconds return false without trying: failing at t=0, a
    // call at 1.5 s returns at once, one at 2.1 s connects again. retryNow, from
    // requestMicrophoneAccess, skips the wait.
    if (m_failedBefore && !retryNow && now - m_lastFailure < retryInterval)
        return false;
    if (!m_pulse.ensureConnected(connectTimeout)) {
        // Only the first failure of a run is logged, so repeated polling does not flood the log.
        if (!m_failedBefore)
            Log::line(QStringLiteral("[KIV-AUDIO] sound server not reachable: ") + m_pulse.lastError());
        m_failedBefore = true;
        m_lastFailure = now;
        return false;
    }
    m_failedBefore = false;
    pa_context* context = m_pulse.context();
    // Each server or source event starts a full refresh; other facilities are ignored.
    pa_context_set_subscribe_callback(
        context,
        [](pa_context*, pa_subscription_event_type_t type, uint32_t, void* userdata) {
            const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            if (facility == PA_SUBSCRIPTION_EVENT_SERVER || facility == PA_SUBSCRIPTION_EVENT_SOURCE)
                static_cast<PulseAudioDevices*>(userdata)->refresh();
        },
        this);
    // The subscribe result is not awaited, so its operation is released at once.
    if (pa_operation* op = pa_context_subscribe(
            context, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE), nullptr,
            nullptr))
        pa_operation_unref(op);
    // A fresh connection starts from an empty cache and one refresh, so the first defaultInput
    // waits for a real answer.
    m_device.reset();
    m_pendingRefreshes = 0;
    refresh();
    return true;
}

// Asks for the server's default source, then for that source; replies come in order, so the
// last refresh to finish carries the newest answer.
void PulseAudioDevices::refresh()
{
    pa_context* context = m_pulse.context();
    if (!context)
        return;
    // The count grows only when the query was actually issued; otherwise no refreshDone would ever
    // bring it down and defaultInput would wait out its time-out.
    if (pa_operation* op = pa_context_get_server_info(context, &PulseAudioDevices::serverInfoArrived, this)) {
        ++m_pendingRefreshes;
        pa_operation_unref(op);
    }
}

void PulseAudioDevices::serverInfoArrived(pa_context* context, const pa_server_info* info, void* userdata)
{
    auto* self = static_cast<PulseAudioDevices*>(userdata);
    // No default source (or an empty name) publishes an empty answer and ends the chain.
    if (!info || !info->default_source_name || !*info->default_source_name) {
        self->m_incoming.reset();
        self->refreshDone();
        return;
    }
    pa_operation* op =
        pa_context_get_source_info_by_name(context, info->default_source_name, &PulseAudioDevices::sourceInfoArrived, self);
    if (!op) {
        self->m_incoming.reset();
        self->refreshDone();
        return;
    }
    pa_operation_unref(op);
}

void PulseAudioDevices::sourceInfoArrived(pa_context*, const pa_source_info* info, int eol, void* userdata)
{
    auto* self = static_cast<PulseAudioDevices*>(userdata);
    // A negative eol is an error, e.g. the source vanished between the two queries; the chain ends
    // with no device.
    if (eol < 0) {  // no such source (it went away meanwhile)
        self->m_incoming.reset();
        self->refreshDone();
        return;
    }
    if (info) {
        InputDeviceFacts facts;
        facts.name = QString::fromUtf8(info->description ? info->description : "").trimmed();
        if (pa_sample_spec_valid(&info->sample_spec))
            facts.sampleRate = double(info->sample_spec.rate);
        facts.isBluetooth = isBluetoothSource(*info);
        self->m_incoming = facts;
    }
    // Entries (eol 0) only store into m_incoming; the end-of-list call publishes it.
    if (eol > 0)
        self->refreshDone();
}

void PulseAudioDevices::refreshDone()
{
    // An empty m_incoming is published too, so a source that went away clears m_device. The guard
    // keeps the count at zero when a chain from before a reset finishes after it.
    m_device = m_incoming;
    m_incoming.reset();
    if (m_pendingRefreshes > 0)
        --m_pendingRefreshes;
    m_pulse.signal();
}

std::optional<InputDeviceFacts> PulseAudioDevices::defaultInput()
{
    std::lock_guard callers(m_callers);
    PulseConnection::Locker lock(m_pulse);
    if (!connectIfNeeded(false))
        return std::nullopt;
    // Waits at most one second for running refreshes, or until the connection drops; on time-out
    // the older cached answer, possibly empty, is returned.
    m_pulse.waitFor([this] { return m_pendingRefreshes == 0 || !m_pulse.isConnected(); }, answerTimeout);
    return m_device;
}

MicrophoneAuthorization PulseAudioDevices::microphoneAuthorization()
{
    std::lock_guard callers(m_callers);
    PulseConnection::Locker lock(m_pulse);
    return connectIfNeeded(false) ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
}

bool PulseAudioDevices::requestMicrophoneAccess()
{
    std::lock_guard callers(m_callers);
    PulseConnection::Locker lock(m_pulse);
    return connectIfNeeded(true);
}
