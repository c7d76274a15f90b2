#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

// Where the overlay panel sits. Screen coordinates grow downwards; the card's bottom edge rests
// on the anchor line and the panel reaches the card margin further down.
namespace PanelPlacement {

inline constexpr double cardMargin = 18;

struct Anchor {
    double centerX = 0;
    double bottomY = 0;
    double panelReserve = 0;  // room a bottom panel (dock) keeps from windows
};

// The card sits 12 pixels above a bottom panel, and never less than 96 pixels above the
// screen's bottom edge.
Anchor bottomAnchor(const QRectF& fullFrame, const QRectF& availableFrame);
QString anchorLogLine(const QRectF& fullFrame, const QRectF& availableFrame, const Anchor& anchor);

// The panel's top-left for a panel size.
QPointF panelOrigin(const Anchor& anchor, QSizeF panelSize);
// The anchor a user drag leaves behind: the panel's horizontal middle and its bottom less the margin.
Anchor anchorFromPanel(const QRectF& panelFrame);
// Card sizes of one pixel or less are not shown.
bool acceptsSize(QSizeF size);

}  // namespace PanelPlacement
