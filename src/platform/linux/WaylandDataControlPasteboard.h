#pragma once

#include "platform/Pasteboard.h"
#include "platform/linux/ClipboardPipe.h"
#include "platform/linux/X11SelectionReader.h"

#include <QHash>
#include <QObject>
#include <QStringList>
#include <memory>
#include <optional>

class WaylandConnection;
struct wl_seat;
struct zwlr_data_control_manager_v1;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_offer_v1;
struct zwlr_data_control_source_v1;

// The session's clipboard through the compositor's data-control protocol (wlroots compositors and
// KDE offer it): read and written without a window of ours having the keyboard focus. Another
// owner's formats are read within the same limits as on X11; our own contents are served without
// blocking the main thread.
class WaylandDataControlPasteboard : public QObject, public Pasteboard {
    Q_OBJECT
public:
    using Limits = X11SelectionReader::Limits;

    // nullptr when the compositor offers no data control or no seat.
    static std::shared_ptr<WaylandDataControlPasteboard> create(
        std::shared_ptr<WaylandConnection> connection, Limits limits = {});
    ~WaylandDataControlPasteboard() override;

    QList<PasteboardItem> items() override;
    Shortfall lastItemsShortfall() const override { return m_shortfall; }
    void clearContents() override;
    void writeItems(const QList<PasteboardItem>& items) override;
    // A connection the compositor dropped is made again first.
    bool setString(const QString& text) override;
    bool holdsOurContents() override;
    bool contentsTaken() override;
    void readsStartNow() override { *m_taken = false; }
    // A connection the compositor dropped is made again, on a connection of our own; until that
    // works the clipboard counts as unreachable.
    bool canPaste() override;
    // A keeper process serves our contents on: the compositor drops them with our connection.
    // Pastes under way go on in writer processes that outlive us (PipeWriter::handOnPending).
    void handOnAtExit() override;
    void keepAfterExit() override { m_handOn = m_source != nullptr; }

    // The formats a paste target may ask our contents for: the item's own, and the UTF-8 name of
    // plain text that toolkits ask for first.
    static QList<std::pair<QString, QByteArray>> offeredFormats(const PasteboardItem& item);

    // Protocol callbacks (C listener tables).
    static void onDataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer);
    static void onSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer);
    static void onFinished(void* data, zwlr_data_control_device_v1*);
    static void onPrimarySelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer);
    static void onOffer(void* data, zwlr_data_control_offer_v1* offer, const char* mimeType);
    static void onSend(void* data, zwlr_data_control_source_v1* source, const char* mimeType, int32_t fd);
    static void onCancelled(void* data, zwlr_data_control_source_v1* source);

signals:
    // Another owner took the clipboard from the contents we wrote last.
    void contentsLost();

private:
    WaylandDataControlPasteboard(std::shared_ptr<WaylandConnection> connection, Limits limits, wl_seat* seat,
        zwlr_data_control_manager_v1* manager, zwlr_data_control_device_v1* device);
    // Binds the data control of a fresh connection in place of a lost one.
    bool reconnect();
    // False when the request could not reach the compositor.
    bool setSelection(const PasteboardItem* item);
    void dropSource();
    void dropOffer(zwlr_data_control_offer_v1* offer);
    // One format of another owner's contents; none when the owner refuses it, or with the
    // shortfall set when it goes silent, sends more than maxBytes or the whole wait runs out.
    std::optional<QByteArray> receive(zwlr_data_control_offer_v1* offer, const QString& mimeType,
        ClipboardReadLimits::Clock& clock, qint64 maxBytes);

    std::shared_ptr<WaylandConnection> m_connection;
    Limits m_limits;
    wl_seat* m_seat = nullptr;
    zwlr_data_control_manager_v1* m_manager = nullptr;
    zwlr_data_control_device_v1* m_device = nullptr;
    bool m_finished = false;

    QHash<zwlr_data_control_offer_v1*, QStringList> m_offers;  // introduced, with their formats
    zwlr_data_control_offer_v1* m_selection = nullptr;         // what the clipboard holds now

    zwlr_data_control_source_v1* m_source = nullptr;  // ours, while it may be on the clipboard
    QList<std::pair<QString, QByteArray>> m_sourceFormats;
    bool m_handOn = false;           // it is the user's: put back by a restore, or copied
    std::shared_ptr<bool> m_taken = std::make_shared<bool>(false);
    Shortfall m_shortfall = Shortfall::none;
    std::unique_ptr<GivenUpPipes> m_givenUp;  // formats given up on, still open for their owners
};
