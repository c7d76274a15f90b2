#pragma once

#include "platform/Pasteboard.h"

#include <memory>

// The clipboard through whichever route the session has now: one that comes after start-up (a
// desktop portal that answered late) takes over from the one chosen first, behind the same object
// everyone holds.
class RoutedPasteboard : public Pasteboard {
public:
    explicit RoutedPasteboard(std::shared_ptr<Pasteboard> route);
    void setRoute(std::shared_ptr<Pasteboard> route);
    Pasteboard& route() const { return *m_route; }

    QList<PasteboardItem> items() override { return m_route->items(); }
    Shortfall lastItemsShortfall() const override { return m_route->lastItemsShortfall(); }
    void clearContents() override { m_route->clearContents(); }
    void writeItems(const QList<PasteboardItem>& items) override { m_route->writeItems(items); }
    bool setString(const QString& text) override { return m_route->setString(text); }
    QCoro::Task<bool> setStringAnswered(const QString& text) override { return m_route->setStringAnswered(text); }
    bool holdsOurContents() override { return m_route->holdsOurContents(); }
    bool contentsTaken() override { return m_route->contentsTaken(); }
    bool writePending() override { return m_route->writePending(); }
    bool canPaste() override { return m_route->canPaste(); }
    void handOnAtExit() override { m_route->handOnAtExit(); }
    void keepAfterExit() override { m_route->keepAfterExit(); }
    void readsStartNow() override { m_route->readsStartNow(); }

private:
    std::shared_ptr<Pasteboard> m_route;
};
