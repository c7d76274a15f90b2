#pragma once

#include "system/ActivationHotkey.h"
#include "ui/theme/Theme.h"

#include <QWidget>
#include <optional>

class QAbstractButton;
class QKeyEvent;
class QLabel;
class SettingsPushButton;

// The General section's custom-hotkey row: shows the saved hotkey, records a new one from the
// next key combination pressed anywhere in the app, and removes it. Saving and removing go
// through ActivationHotkey; a failed registration of the saved hotkey is shown under the row.
class HotkeyRecorderView : public QWidget {
    Q_OBJECT
public:
    HotkeyRecorderView(const Theme& theme, bool dark, QWidget* parent = nullptr);
    ~HotkeyRecorderView() override;

    std::optional<ActivationHotkey> hotkey() const { return m_hotkey; }
    bool isRecording() const { return m_isRecording; }
    bool registrationFailed() const { return m_registrationFailed; }
    // The record button's title.
    QString buttonLabel() const;

    void startRecording();
    void stopRecording();

    static QString failureText();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void handleKeyDown(const QKeyEvent& event);
    void removeHotkey();
    void refresh();

    Theme m_theme;
    bool m_dark;
    std::optional<ActivationHotkey> m_hotkey;
    bool m_isRecording = false;
    // The application-wide filter stands for the key monitor while recording.
    bool m_monitorInstalled = false;
    bool m_registrationFailed = false;

    SettingsPushButton* m_recordButton;
    QAbstractButton* m_removeButton;
    QLabel* m_failure;
};
