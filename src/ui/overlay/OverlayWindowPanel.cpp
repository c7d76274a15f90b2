/*
 * Adapts an OverlayWindow to the OverlayPanel interface by forwarding each call to the referenced
 * window, which must outlive this panel.
 */
#include "ui/overlay/OverlayWindowPanel.h"

#include "ui/overlay/OverlayWindow.h"

OverlayWindowPanel::OverlayWindowPanel(OverlayWindow& window)
    : m_window(window)
{
}

void OverlayWindowPanel::show() { m_window.show(); }
void OverlayWindowPanel::hide() { m_window.hide(); }
void OverlayWindowPanel::hideImmediately() { m_window.hideImmediately(); }
// Visibility is whatever the window's isShown reports.
bool OverlayWindowPanel::isVisible() const { return m_window.isShown(); }
void OverlayWindowPanel::makeKeyForInteraction() { m_window.makeKeyForInteraction(); }
