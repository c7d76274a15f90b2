/*
 * Computes where the overlay panel sits: a bottom anchor line from the full and available screen
 * frames, the panel's top-left from that anchor, and the anchor a dragged panel leaves.
 */
#include "ui/overlay/PanelPlacement.h"

#include "core/Log.h"

#include <algorithm>

namespace PanelPlacement {

Anchor bottomAnchor(const QRectF& full, const QRectF& available)
{
    const double fullBottom = full.y() + full.height();
    const double availableBottom = available.y() + available.height();
    const double reserve = fullBottom - availableBottom;
    const double lowest = fullBottom - 96;
    // A reserve above 1 means a bottom panel takes room, so the card goes 12 above it; the result
    // never falls below the 96-pixel line. E.g. full bottom 1080 and available bottom 880 give
    // reserve 200, candidate 868, min with 984 keeps 868.
    const double candidate = reserve > 1 ? availableBottom - 12 : lowest;
    return {available.x() + available.width() / 2, std::min(candidate, lowest), reserve};
}

QString anchorLogLine(const QRectF& full, const QRectF& available, const Anchor& anchor)
{
    return QStringLiteral("[KIV-OVERLAY] anchor vfMinY=%1 fullMinY=%2 dockReserve=%3 -> bottomY=%4")
        .arg(Log::number(available.y() + available.height()), Log::number(full.y() + full.height()),
            Log::number(anchor.panelReserve), Log::number(anchor.bottomY));
}

QPointF panelOrigin(const Anchor& anchor, QSizeF panelSize)
{
    // The panel's bottom lies cardMargin below the anchor line, so the top is bottomY + 18 −
    // height: bottomY 868 and height 100 give 786.
    return {anchor.centerX - panelSize.width() / 2, anchor.bottomY + cardMargin - panelSize.height()};
}

Anchor anchorFromPanel(const QRectF& panel)
{
    // The inverse of panelOrigin, with no reserve.
    return {panel.center().x(), panel.y() + panel.height() - cardMargin, 0};
}

bool acceptsSize(QSizeF size) { return size.width() > 1 && size.height() > 1; }

}  // namespace PanelPlacement
