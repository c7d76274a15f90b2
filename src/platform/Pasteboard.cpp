/*
 * Gives each clipboard item an ordered list of format and data pairs with lookup by format, and
 * words for the log describing why a copy fell short. It holds the process-wide clipboard, which
 * starts as a null one until setShared replaces it, a null pointer restoring the null clipboard.
 * The null clipboard holds and delivers nothing; every access logs its reason only the first time.
 */
#include "platform/Pasteboard.h"

#include "core/Log.h"

#include <utility>

void PasteboardItem::setData(const QString& format, const QByteArray& data)
{
    // An existing format keeps its place and only its data changes; a new format goes at the end,
    // so the owner's order survives repeated writes.
    for (auto& entry : formats) {
        if (entry.first == format) {
            entry.second = data;
            return;
        }
    }
    formats.append({format, data});
}

QByteArray PasteboardItem::data(const QString& format) const
{
    for (const auto& entry : formats)
        if (entry.first == format)
            return entry.second.isNull() ? QByteArray("") : entry.second;
    return {};
}

bool PasteboardItem::hasFormat(const QString& format) const
{
    for (const auto& entry : formats)
        if (entry.first == format)
            return true;
    return false;
}

QString Pasteboard::describe(Shortfall shortfall)
{
    switch (shortfall) {
    case Shortfall::ownerStalled:
        return QStringLiteral("the clipboard's owner stopped sending its contents");
    case Shortfall::tooLarge:
        return QStringLiteral("the clipboard holds more than Kiv can keep aside");
    case Shortfall::tooSlow:
        return QStringLiteral("the clipboard's contents take too long to read");
    case Shortfall::none:
        break;
    }
    // Reached for none, and for any value outside the listed cases, since none of them falls
    // through.
    return QStringLiteral("the clipboard was read whole");
}

namespace {
std::shared_ptr<Pasteboard>& sharedInstance()
{
    static std::shared_ptr<Pasteboard> instance = std::make_shared<NullPasteboard>();
    return instance;
}
}  // namespace

Pasteboard& Pasteboard::shared() { return *sharedInstance(); }

std::shared_ptr<Pasteboard> Pasteboard::setShared(std::shared_ptr<Pasteboard> implementation)
{
    return std::exchange(sharedInstance(), implementation ? std::move(implementation) : std::make_shared<NullPasteboard>());
}

NullPasteboard::NullPasteboard(QString reason)
    : m_reason(std::move(reason))
{
}

void NullPasteboard::explain()
{
    // The flag makes every null operation share one log line.
    if (m_logged)
        return;
    m_logged = true;
    Log::line(QStringLiteral("[KIV-PASTE] no clipboard: ") + m_reason);
}

QList<PasteboardItem> NullPasteboard::items()
{
    explain();
    return {};
}

void NullPasteboard::clearContents() { explain(); }
void NullPasteboard::writeItems(const QList<PasteboardItem>&) { explain(); }
// The default answers at once with setString's result; overrides that must wait for the clipboard
// replace it.
QCoro::Task<bool> Pasteboard::setStringAnswered(const QString& text) { co_return setString(text); }

bool NullPasteboard::setString(const QString&)
{
    explain();
    return false;
}
