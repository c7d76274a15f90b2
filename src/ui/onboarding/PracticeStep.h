#pragma once

#include "vocabulary/DictationMode.h"

#include <QWidget>

class GrowingTextField;
class OnboardingView;
class QLabel;
class RoundedBox;

// One mode of the practised text: its label and a box holding the text, editable (the Plain row
// of the transcribe page, which dictation pastes into) or read-only (the practice page).
class PracticeRow : public QWidget {
    Q_OBJECT
public:
    PracticeRow(OnboardingView& view, const DictationMode& mode, bool readOnly, QWidget* parent = nullptr);

    QString modeID() const { return m_id; }
    GrowingTextField* field() const { return m_field; }
    // The text the row shows now.
    QString shownText() const;
    void sync();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    OnboardingView& m_view;
    QString m_id;
    bool m_readOnly;
    RoundedBox* m_box;
    GrowingTextField* m_field;
};
