#pragma once

#include "ui/onboarding/OnboardingGates.h"
#include "ui/theme/Theme.h"

#include <QWidget>

class BrandButton;
class QLabel;
class QPushButton;

// The navigation row under every page: Back, the caption and Continue or Done. It shows what
// OnboardingGates answers and hands clicks back to the flow.
class OnboardingFooter : public QWidget {
    Q_OBJECT
public:
    OnboardingFooter(const Theme& theme, bool dark, QWidget* parent = nullptr);

    void sync(const OnboardingGates::State& state);

    QPushButton* backButton() const { return m_back; }
    QLabel* captionLabel() const { return m_caption; }
    BrandButton* primaryButton() const { return m_primary; }

signals:
    void backClicked();
    void primaryClicked();

private:
    QPushButton* m_back;
    QLabel* m_caption;
    BrandButton* m_primary;
};
