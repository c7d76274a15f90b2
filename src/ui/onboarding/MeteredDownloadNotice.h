#pragma once

#include "app/WarmUpCleaner.h"
#include "ui/theme/Theme.h"

#include <QString>
#include <QWidget>
#include <optional>

class BrandButton;
class NetworkStatus;
class QLabel;
class SetupProgressBar;
class SymbolGlyph;

// The card about the large language-model downloads: the running download with its progress, or,
// when a download is held back on a metered network, why, with the button that downloads anyway
// (recording consent) or resumes.
class MeteredDownloadNotice : public QWidget {
    Q_OBJECT
public:
    static constexpr int maximumWidth = 380;
    static constexpr int padding = 14;
    static constexpr double cornerRadius = 22;
    static constexpr int downloadingSpacing = 8;
    static constexpr int heldBackSpacing = 9;
    static constexpr double fillOpacity = 0.1;

    enum class Action { none, downloadAnyway, resumeNow };
    struct Content {
        bool downloading = false;
        QString symbol;
        QString title;
        std::optional<double> fraction;  // downloading: absent draws an indeterminate bar
        QString detail;
        QString buttonTitle;             // held back only
        Action action = Action::none;
        friend bool operator==(const Content&, const Content&) = default;
    };
    // What the card shows for the cleaner's states and the network.
    static Content content(WarmUpCleaner::LoadState clean, WarmUpCleaner::LoadState rephrase,
        std::optional<double> cleanProgress, std::optional<double> rephraseProgress, bool isMetered);
    static QString explanation(bool isMetered);

    MeteredDownloadNotice(WarmUpCleaner& cleaner, NetworkStatus& network, const Theme& theme, bool dark,
        bool reduceMotion = false, QWidget* parent = nullptr);

    Content shown() const { return m_content; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();
    void act();

    WarmUpCleaner& m_cleaner;
    NetworkStatus& m_network;
    Theme m_theme;
    bool m_dark;
    Content m_content;
    SymbolGlyph* m_symbol;
    QLabel* m_title;
    SetupProgressBar* m_bar;
    QLabel* m_detail;
    BrandButton* m_button;
    QWidget* m_buttonRow;
};
