#include "platform/linux/WaylandDataControlPasteboard.h"

#include "core/Log.h"
#include "platform/linux/ClipboardKeeper.h"
#include "platform/linux/ClipboardPipe.h"
#include "platform/linux/PipeWriter.h"
#include "platform/linux/WaylandConnection.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QSocketNotifier>
#include <wayland-client.h>

#include "wlr-data-control-unstable-v1-client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace {
const zwlr_data_control_device_v1_listener deviceListener = {
    &WaylandDataControlPasteboard::onDataOffer,
    &WaylandDataControlPasteboard::onSelection,
    &WaylandDataControlPasteboard::onFinished,
    &WaylandDataControlPasteboard::onPrimarySelection,
};
const zwlr_data_control_offer_v1_listener offerListener = {
    &WaylandDataControlPasteboard::onOffer,
};
const zwlr_data_control_source_v1_listener sourceListener = {
    &WaylandDataControlPasteboard::onSend,
    &WaylandDataControlPasteboard::onCancelled,
};

const QString utf8Text = QStringLiteral("text/plain;charset=utf-8");
}  // namespace

std::shared_ptr<WaylandDataControlPasteboard> WaylandDataControlPasteboard::create(
    std::shared_ptr<WaylandConnection> connection, Limits limits)
{
    if (!connection || !connection->offers("zwlr_data_control_manager_v1") || !connection->offers("wl_seat"))
        return nullptr;
    auto* seat = connection->bind<wl_seat>(&wl_seat_interface, 1);
    auto* manager = connection->bind<zwlr_data_control_manager_v1>(&zwlr_data_control_manager_v1_interface, 1);
    if (!seat || !manager)
        return nullptr;
    zwlr_data_control_device_v1* device = zwlr_data_control_manager_v1_get_data_device(manager, seat);
    std::shared_ptr<WaylandDataControlPasteboard> pasteboard(
        new WaylandDataControlPasteboard(connection, limits, seat, manager, device));
    // The first selection comes with the device.
    if (!connection->roundtrip())
        return nullptr;
    return pasteboard;
}

WaylandDataControlPasteboard::WaylandDataControlPasteboard(std::shared_ptr<WaylandConnection> connection, Limits limits,
    wl_seat* seat, zwlr_data_control_manager_v1* manager, zwlr_data_control_device_v1* device)
    : m_connection(std::move(connection))
    , m_limits(limits)
    , m_seat(seat)
    , m_manager(manager)
    , m_device(device)
    , m_givenUp(std::make_unique<GivenUpPipes>(limits.maxBytes))
{
    zwlr_data_control_device_v1_add_listener(m_device, &deviceListener, this);
}

WaylandDataControlPasteboard::~WaylandDataControlPasteboard()
{
    if (m_connection->isBroken())
        return;
    // Our contents go with us, as an X11 selection goes with its owner.
    dropSource();
    for (auto it = m_offers.keyBegin(); it != m_offers.keyEnd(); ++it)
        zwlr_data_control_offer_v1_destroy(*it);
    zwlr_data_control_device_v1_destroy(m_device);
    zwlr_data_control_manager_v1_destroy(m_manager);
    wl_seat_destroy(m_seat);
    m_connection->flush();
}

// --- Events ---

void WaylandDataControlPasteboard::onDataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer)
{
    auto* self = static_cast<WaylandDataControlPasteboard*>(data);
    self->m_offers.insert(offer, {});
    zwlr_data_control_offer_v1_add_listener(offer, &offerListener, self);
}

void WaylandDataControlPasteboard::onOffer(void* data, zwlr_data_control_offer_v1* offer, const char* mimeType)
{
    auto* self = static_cast<WaylandDataControlPasteboard*>(data);
    auto found = self->m_offers.find(offer);
    if (found != self->m_offers.end())
        found->append(QString::fromUtf8(mimeType));
}

void WaylandDataControlPasteboard::onSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer)
{
    auto* self = static_cast<WaylandDataControlPasteboard*>(data);
    if (self->m_selection == offer)
        return;
    if (self->m_selection)
        self->dropOffer(self->m_selection);
    self->m_givenUp->ownerChanged();
    self->m_selection = offer;
}

void WaylandDataControlPasteboard::onPrimarySelection(
    void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer)
{
    // The primary selection is not the clipboard a paste uses.
    auto* self = static_cast<WaylandDataControlPasteboard*>(data);
    if (offer && offer != self->m_selection)
        self->dropOffer(offer);
}

void WaylandDataControlPasteboard::onFinished(void* data, zwlr_data_control_device_v1*)
{
    auto* self = static_cast<WaylandDataControlPasteboard*>(data);
    if (self->m_finished)
        return;
    self->m_finished = true;
    Log::line(QStringLiteral("[KIV-PASTE] the compositor ended our clipboard control (its seat is gone)"));
}

void WaylandDataControlPasteboard::onSend(void* data, zwlr_data_control_source_v1* source, const char* mimeType, int32_t fd)
{
    auto* self = static_cast<WaylandDataControlPasteboard*>(data);
    if (source != self->m_source) {
        ::close(fd);
        return;
    }
    const QString wanted = QString::fromUtf8(mimeType);
    for (const auto& [format, bytes] : self->m_sourceFormats) {
        if (format == wanted) {
            *self->m_taken = true;
            new PipeWriter(fd, bytes, self);
            return;
        }
    }
    ::close(fd);
}

void WaylandDataControlPasteboard::onCancelled(void* data, zwlr_data_control_source_v1* source)
{
    auto* self = static_cast<WaylandDataControlPasteboard*>(data);
    const bool ours = source == self->m_source;
    if (ours) {
        self->m_source = nullptr;
        self->m_sourceFormats.clear();
    }
    zwlr_data_control_source_v1_destroy(source);
    if (ours)
        emit self->contentsLost();
}

void WaylandDataControlPasteboard::dropOffer(zwlr_data_control_offer_v1* offer)
{
    if (m_offers.remove(offer))
        zwlr_data_control_offer_v1_destroy(offer);
    if (m_selection == offer)
        m_selection = nullptr;
}

void WaylandDataControlPasteboard::dropSource()
{
    if (!m_source)
        return;
    zwlr_data_control_source_v1_destroy(m_source);
    m_source = nullptr;
    m_sourceFormats.clear();
}

// --- Reading ---

std::optional<QByteArray> WaylandDataControlPasteboard::receive(
    zwlr_data_control_offer_v1* offer, const QString& mimeType, ClipboardReadLimits::Clock& clock, qint64 maxBytes)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    // Only our end waits with a deadline: owners write as to any file, and one given a
    // non-blocking end would stop at the first full pipe.
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    zwlr_data_control_offer_v1_receive(offer, mimeType.toUtf8().constData(), fds[1]);
    m_connection->flush();
    // The request carries its own copy of the write end; with ours closed, the owner's close ends
    // the transfer.
    ::close(fds[1]);
    clock.asked();
    QByteArray data;
    m_shortfall = ClipboardPipe::read(fds[0], clock, maxBytes, &data);
    if (m_shortfall == Shortfall::none) {
        ::close(fds[0]);
        return data;
    }
    // The owner may still be writing: its end stays open for it.
    m_givenUp->keep(fds[0]);
    return std::nullopt;
}

QList<PasteboardItem> WaylandDataControlPasteboard::items()
{
    m_shortfall = Shortfall::none;
    // Our own contents, or those of one of our windows, are read in place: asking the compositor
    // would ask this very thread to write them while it waits.
    if (holdsOurContents()) {
        PasteboardItem item;
        for (const auto& [format, bytes] : m_sourceFormats)
            item.setData(format, bytes);
        return {item};
    }
    QClipboard* qtClipboard = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
                                  ? QGuiApplication::clipboard()
                                  : nullptr;
    if (qtClipboard && qtClipboard->ownsClipboard()) {
        PasteboardItem item;
        if (const QMimeData* mime = qtClipboard->mimeData(QClipboard::Clipboard)) {
            for (const QString& format : mime->formats()) {
                if (!X11SelectionReader::restorableName(format, true).isEmpty())
                    item.setData(format, mime->data(format));
            }
        }
        return item.formats.isEmpty() ? QList<PasteboardItem>{} : QList<PasteboardItem>{item};
    }
    if (m_finished || !m_connection->roundtrip() || !m_selection)
        return {};
    // An owner still writing what it was asked for last is not asked again: it is paused or
    // stalled, and each request would leave it one more pipe to write into.
    if (m_givenUp->waitsOnOwner()) {
        m_shortfall = Shortfall::ownerStalled;
        return {};
    }
    zwlr_data_control_offer_v1* offer = m_selection;
    const QStringList formats = m_offers.value(offer);
    const bool plain = formats.contains(QStringLiteral("text/plain"));
    ClipboardReadLimits::Clock clock(m_limits);
    qint64 left = m_limits.maxBytes;
    PasteboardItem item;
    for (const QString& format : formats) {
        const QString keptAs = X11SelectionReader::restorableName(format, plain);
        if (keptAs.isEmpty() || item.hasFormat(keptAs))
            continue;
        const std::optional<QByteArray> data = receive(offer, format, clock, left);
        // Stops at the first format that cannot be kept: the copy will not be put back anyway.
        if (m_shortfall != Shortfall::none)
            break;
        if (!data)
            continue;
        left -= data->size();
        item.setData(keptAs, *data);
    }
    if (item.formats.isEmpty())
        return {};
    return {item};
}

// --- Writing ---

QList<std::pair<QString, QByteArray>> WaylandDataControlPasteboard::offeredFormats(const PasteboardItem& item)
{
    QList<std::pair<QString, QByteArray>> formats = item.formats;
    const QString plain = QString::fromLatin1(plainTextType);
    if (item.hasFormat(plain) && !item.hasFormat(utf8Text))
        formats.append({utf8Text, item.data(plain)});
    return formats;
}

bool WaylandDataControlPasteboard::setSelection(const PasteboardItem* item)
{
    if (m_connection->isBroken() && !reconnect())
        return false;
    if (m_finished)
        return false;
    dropSource();
    m_taken = std::make_shared<bool>(false);
    if (!item) {
        zwlr_data_control_device_v1_set_selection(m_device, nullptr);
        m_connection->flush();
        return !m_connection->isBroken();
    }
    m_source = zwlr_data_control_manager_v1_create_data_source(m_manager);
    zwlr_data_control_source_v1_add_listener(m_source, &sourceListener, this);
    m_sourceFormats = offeredFormats(*item);
    for (const auto& [format, bytes] : m_sourceFormats)
        zwlr_data_control_source_v1_offer(m_source, format.toUtf8().constData());
    zwlr_data_control_device_v1_set_selection(m_device, m_source);
    // A connection the compositor has closed fails here.
    m_connection->flush();
    return !m_connection->isBroken();
}

void WaylandDataControlPasteboard::clearContents()
{
    setSelection(nullptr);
    m_handOn = false;
}

void WaylandDataControlPasteboard::writeItems(const QList<PasteboardItem>& items)
{
    // The clipboard holds one item; the first is the one a paste takes.
    if (!items.isEmpty()) {
        setSelection(&items.first());
        m_handOn = outlivesKiv(items.first());
    }
}

bool WaylandDataControlPasteboard::setString(const QString& text)
{
    PasteboardItem item;
    item.setData(QString::fromLatin1(plainTextType), text.toUtf8());
    const bool written = setSelection(&item);
    m_handOn = false;
    return written;
}

bool WaylandDataControlPasteboard::holdsOurContents()
{
    // Whatever we offered last went with a lost connection.
    if (!m_source || m_connection->isBroken())
        return false;
    // Once the compositor has answered, it has handled our request and sent any cancel of it: a
    // source it has not cancelled by then is the selection, and another owner's copy since would
    // have cancelled it.
    if (!m_connection->roundtrip())
        return false;
    return m_source != nullptr;
}

bool WaylandDataControlPasteboard::contentsTaken() { return *m_taken; }

bool WaylandDataControlPasteboard::canPaste()
{
    if (m_connection->isBroken() && !reconnect())
        return false;
    return !m_finished;
}

void WaylandDataControlPasteboard::handOnAtExit()
{
    if (m_handOn && outlivesKiv(PasteboardItem{m_sourceFormats}) && holdsOurContents())
        ClipboardKeeper::handOn(ClipboardKeeper::Display::wayland, m_sourceFormats);
    // Pastes asked of us before now, and those under way, go on in writer processes of their own
    // (the keeper takes the next ones): a reader cut off would take the part for the whole, and
    // a slow one must not hold our end.
    if (!m_connection->isBroken())
        m_connection->roundtrip();
    PipeWriter::handOnPending();
}

bool WaylandDataControlPasteboard::reconnect()
{
    auto connection = WaylandConnection::connectTo(m_connection->displayName());
    if (!connection || !connection->offers("zwlr_data_control_manager_v1") || !connection->offers("wl_seat"))
        return false;
    auto* seat = connection->bind<wl_seat>(&wl_seat_interface, 1);
    auto* manager = connection->bind<zwlr_data_control_manager_v1>(&zwlr_data_control_manager_v1_interface, 1);
    if (!seat || !manager)
        return false;
    // The objects of the lost connection are dead with it; nothing of them is sent again.
    m_offers.clear();
    m_selection = nullptr;
    m_source = nullptr;
    m_sourceFormats.clear();
    m_taken = std::make_shared<bool>(false);
    m_handOn = false;
    m_finished = false;
    m_connection = std::move(connection);
    m_seat = seat;
    m_manager = manager;
    m_device = zwlr_data_control_manager_v1_get_data_device(m_manager, m_seat);
    zwlr_data_control_device_v1_add_listener(m_device, &deviceListener, this);
    if (!m_connection->roundtrip())
        return false;
    Log::line(QStringLiteral("[KIV-PASTE] clipboard control made again on a new Wayland connection"));
    return true;
}
