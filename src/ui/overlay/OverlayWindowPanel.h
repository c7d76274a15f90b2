#pragma once

#include "app/DictationControl.h"

class OverlayWindow;

// The shell's view of the real floating panel.
class OverlayWindowPanel : public OverlayPanel {
public:
    explicit OverlayWindowPanel(OverlayWindow& window);

    void show() override;
    void hide() override;
    void hideImmediately() override;
    bool isVisible() const override;
    void makeKeyForInteraction() override;

private:
    OverlayWindow& m_window;
};
