#pragma once

#include <QImage>
#include <QObject>
#include <QPointF>
#include <QRect>
#include <QRegion>
#include <QString>
#include <memory>

// A surface that the compositor itself keeps above every window, at a place we ask for on the
// output: for the card on desktops where an ordinary window can be neither placed nor kept on top
// (Wayland). The toolkit draws the card into an image; the layer shows it and reports the pointer
// over it. It never takes the keyboard focus.
class OverlayLayer : public QObject {
    Q_OBJECT
public:
    ~OverlayLayer() override = default;

    virtual bool isAvailable() const = 0;
    // Shows the image (or replaces the one shown) so that it covers `area` of `screen`, both in
    // logical pixels, `area` given in the screen's coordinate space; the image's device pixel
    // ratio gives its scale. Only `inputRegion` (image coordinates) takes the pointer; elsewhere
    // clicks reach the window below.
    virtual void present(const QImage& image, const QRect& area, const QRect& screen, const QRegion& inputRegion) = 0;
    // Takes the image off the screen.
    virtual void withdraw() = 0;
    virtual bool isPresented() const = 0;

    static OverlayLayer& shared();
    static std::shared_ptr<OverlayLayer> setShared(std::shared_ptr<OverlayLayer> implementation);

signals:
    // Pointer positions are in the screen's coordinate space, as `area` is: while the image moves
    // (a drag), each is taken against the place the compositor showed it at when it reported it.
    void pointerMoved(QPointF position);
    void pointerButton(Qt::MouseButton button, bool pressed, QPointF position);
    void pointerLeft();
};

// Where the compositor offers no such layer: windows are placed by the toolkit.
class NullOverlayLayer : public OverlayLayer {
public:
    bool isAvailable() const override { return false; }
    void present(const QImage&, const QRect&, const QRect&, const QRegion&) override {}
    void withdraw() override {}
    bool isPresented() const override { return false; }
};
