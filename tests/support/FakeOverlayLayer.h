#pragma once

#include "platform/OverlayLayer.h"

#include <QList>

// A compositor layer that keeps what it was given and lets a test move the pointer over it.
class FakeOverlayLayer : public OverlayLayer {
public:
    struct Frame {
        QImage image;
        QRect area;
        QRect screen;
        QRegion input;
    };

    bool isAvailable() const override { return available; }
    void present(const QImage& image, const QRect& area, const QRect& screen, const QRegion& input) override
    {
        frames.append({image, area, screen, input});
        presented = true;
    }
    void withdraw() override
    {
        presented = false;
        ++withdrawals;
    }
    bool isPresented() const override { return presented; }

    // A click at a point of the image last shown; the compositor reports it on the screen.
    void click(QPointF inImage)
    {
        const QPointF at = inImage + QPointF(frames.last().area.topLeft());
        emit pointerMoved(at);
        emit pointerButton(Qt::LeftButton, true, at);
        emit pointerButton(Qt::LeftButton, false, at);
    }

    bool available = true;
    bool presented = false;
    int withdrawals = 0;
    QList<Frame> frames;
};
