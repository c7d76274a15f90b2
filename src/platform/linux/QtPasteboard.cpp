#include "platform/linux/QtPasteboard.h"

#include "core/Log.h"
#include "platform/linux/ClipboardKeeper.h"
#include "platform/linux/X11SelectionGuard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QScopeGuard>

namespace {
// Our contents on the clipboard; notes when an application asks for their data.
class TrackedMimeData : public QMimeData {
public:
    explicit TrackedMimeData(std::shared_ptr<bool> taken)
        : m_taken(std::move(taken))
    {
        *m_taken = false;
    }

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override
    {
        *m_taken = true;
        return QMimeData::retrieveData(mimeType, type);
    }

private:
    std::shared_ptr<bool> m_taken;
};
}  // namespace

QtPasteboard::QtPasteboard(X11SelectionReader::Limits limits)
    : m_clipboard(QGuiApplication::clipboard())
    , m_reader(std::make_unique<X11SelectionReader>(limits))
{
    X11SelectionGuard::install();
}

QtPasteboard::~QtPasteboard() = default;

bool QtPasteboard::isProtocolFormat(const QString& format)
{
    static const QStringList protocol = {
        QStringLiteral("TARGETS"),
        QStringLiteral("TIMESTAMP"),
        QStringLiteral("MULTIPLE"),
        QStringLiteral("SAVE_TARGETS"),
        QStringLiteral("DELETE"),
        QStringLiteral("INCR"),
        // Qt's own image stand-in, made from the real image formats when read.
        QStringLiteral("application/x-qt-image"),
    };
    return protocol.contains(format);
}

QList<PasteboardItem> QtPasteboard::items()
{
    m_shortfall = Shortfall::none;
    if (!m_clipboard)
        return {};
    if (m_reader->isAvailable() && !m_clipboard->ownsClipboard()) {
        X11SelectionReader::Snapshot snapshot = m_reader->read();
        m_shortfall = snapshot.shortfall;
        if (snapshot.item.formats.isEmpty())
            return {};
        return {snapshot.item};
    }
    const QMimeData* mime = m_clipboard->mimeData(QClipboard::Clipboard);
    if (!mime)
        return {};
    PasteboardItem item;
    const QStringList formats = mime->formats();
    for (const QString& format : formats) {
        if (isProtocolFormat(format))
            continue;
        // The owner may have gone meanwhile: every read asks again, and a failed one is skipped.
        const QMimeData* current = m_clipboard->mimeData(QClipboard::Clipboard);
        if (!current)
            break;
        QByteArray data = current->data(format);
        if (data.isNull() && !current->hasFormat(format))
            continue;
        item.setData(format, data);
    }
    if (item.formats.isEmpty())
        return {};
    return {item};
}

void QtPasteboard::clearContents()
{
    if (!m_clipboard)
        return;
    m_clipboard->clear(QClipboard::Clipboard);
    m_wroteLast = false;
    m_handOn = false;
}

void QtPasteboard::writeItems(const QList<PasteboardItem>& items)
{
    if (!m_clipboard || items.isEmpty())
        return;
    // The X11 selection holds one item; the first is the one a paste takes.
    m_taken = std::make_shared<bool>(false);
    auto* mime = new TrackedMimeData(m_taken);
    for (const auto& [format, data] : items.first().formats)
        mime->setData(format, data);
    m_clipboard->setMimeData(mime, QClipboard::Clipboard);
    m_wroteLast = true;
    m_handOn = outlivesKiv(items.first());
}

bool QtPasteboard::setString(const QString& text)
{
    if (!m_clipboard)
        return false;
    m_taken = std::make_shared<bool>(false);
    auto* mime = new TrackedMimeData(m_taken);
    mime->setText(text);
    m_clipboard->setMimeData(mime, QClipboard::Clipboard);
    m_wroteLast = true;
    m_handOn = false;
    return true;
}

bool QtPasteboard::holdsOurContents()
{
    return m_clipboard && m_wroteLast && m_clipboard->ownsClipboard();
}

bool QtPasteboard::contentsTaken() { return *m_taken; }

void QtPasteboard::handOnAtExit()
{
    // Pastes in pieces under way are served to their end, after the keeper has taken the next
    // ones: a reader cut off would take the part for the whole.
    const auto finish = qScopeGuard([] { X11SelectionGuard::finishTransfers(); });
    // The keeper serves an X11 selection; what Qt's Wayland clipboard holds goes with us.
    if (!m_handOn || QGuiApplication::platformName() != QLatin1String("xcb") || !holdsOurContents())
        return;
    if (m_reader->clipboardManagerRuns()) {
        Log::line(QStringLiteral("[KIV-PASTE] the clipboard goes to the desktop's clipboard manager"));
        return;
    }
    const QList<PasteboardItem> contents = items();
    if (contents.isEmpty() || !outlivesKiv(contents.first()))
        return;
    ClipboardKeeper::handOn(ClipboardKeeper::Display::x11, contents.first().formats);
}
