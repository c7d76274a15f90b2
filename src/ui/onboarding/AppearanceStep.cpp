/*
 * Builds the onboarding page where the user chooses what the dictation card shows. It has a master
 * switch, three dependent switches, a picker for the processing animation and two previews. Each
 * control writes its value straight to the standard UserDefaults and then calls sync. sync reads
 * every value back, sets the controls, disables the dependent ones while the card is off, and
 * rebuilds a preview only when the values that preview depends on have changed. A missing boolean
 * reads as true, and a missing animation reads as "wave".
 */
#include "core/MainQueue.h"
#include "core/UserDefaults.h"
#include "ui/settings/SettingsControls.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/onboarding/OnboardingViewParts.h"
#include "ui/onboarding/OnboardingViewSteps.h"
#include "ui/theme/BrandFont.h"
#include "ui/theme/LoadingAnimation.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

const QString overlayEnabledKey = QStringLiteral("overlayEnabled");
const QString indicatorKey = QStringLiteral("overlayShowsIndicator");
const QString modeKey = QStringLiteral("overlayShowsMode");
const QString contextKey = QStringLiteral("overlayShowsContext");
const QString animationKey = QStringLiteral("overlayLoadingAnimation");

// Unset keys count as true, so on a first run every part of the card appears switched on.
bool setting(const QString& key) { return UserDefaults::standard().boolValue(key).value_or(true); }

class AppearanceStep : public OnboardingPage {
public:
    explicit AppearanceStep(OnboardingView& view)
        : OnboardingPage(view)
    {
        setObjectName(QStringLiteral("appearanceStep"));
        const Theme& theme = view.theme();
        const bool dark = view.isDark();
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(14);
        column->addWidget(OnboardingParts::editorialHeader(theme, dark, QStringLiteral("06"), QStringLiteral("Make it yours"),
                                                           std::nullopt));
        column->addWidget(OnboardingParts::label(
            QStringLiteral("While you dictate, Kiv shows a small card at the bottom of your screen. Choose what it says "
                           "— or switch it all off and dictate with nothing on screen at all."),
            BrandFont::text(12), OnboardingParts::secondary(theme, dark)));
        m_listeningHolder = holder(column, QStringLiteral("listeningPreview"));

        // The master switch sits flush at indent 0; the three switches it governs are indented by
        // 14 to show that they depend on it.
        m_enabled = toggle(column, overlayEnabledKey, QStringLiteral("Show the card while dictating"), 0);
        m_indicator = toggle(column, indicatorKey, QStringLiteral("Sound bars"), 14);
        m_mode = toggle(column, modeKey, QStringLiteral("Dictation mode"), 14);
        m_context = toggle(column, contextKey, QStringLiteral("Context"), 14);

        auto* pickerRow = new QHBoxLayout;
        auto* pickerTitle = OnboardingParts::label(QStringLiteral("While processing"), BrandFont::callout(),
                                                   theme.textPrimary.resolve(dark), false);
        pickerRow->addWidget(pickerTitle);
        pickerRow->addStretch(1);
        m_animation = new ThemedComboBox(theme, dark, BrandFont::callout());
        m_animation->setObjectName(QStringLiteral("loadingAnimation"));
        m_animation->setAccessibleName(QStringLiteral("While processing"));
        // Filled before it is connected, so showing the page writes nothing.
        for (LoadingAnimation a : LoadingAnimations::allCases())
            m_animation->addItem(LoadingAnimations::label(a), LoadingAnimations::rawValue(a));
        // activated fires only on a choice made by the user, not on setCurrentIndex, so sync's own
        // selection never writes back. The stored string is the raw value kept as the item's data.
        connect(m_animation, &QComboBox::activated, this, [this](int index) {
            UserDefaults::standard().setString(animationKey, m_animation->itemData(index).toString());
            sync();
        });
        pickerRow->addWidget(m_animation);
        column->addLayout(pickerRow);

        column->addSpacing(2);
        m_processingHolder = holder(column, QStringLiteral("processingPreview"));
        column->addWidget(OnboardingParts::label(QStringLiteral("You can change any of this later in Settings ▸ General."),
                                                 BrandFont::caption(), OnboardingParts::secondary(theme, dark)));
        column->addStretch(1);
    }

    void sync() override
    {
        const bool enabled = setting(overlayEnabledKey);
        const bool indicator = setting(indicatorKey);
        const bool mode = setting(modeKey);
        const bool context = setting(contextKey);
        const QString animation = UserDefaults::standard().stringValue(animationKey).value_or(QStringLiteral("wave"));
        for (auto [row, value] : {std::pair{m_enabled, enabled}, {m_indicator, indicator}, {m_mode, mode}, {m_context, context}})
            row->toggle()->setCheckedQuietly(value);
        // The master switch itself stays enabled, so the card can always be turned back on.
        for (QWidget* part : {static_cast<QWidget*>(m_indicator), static_cast<QWidget*>(m_mode),
                              static_cast<QWidget*>(m_context), static_cast<QWidget*>(m_animation)})
            part->setEnabled(enabled);
        {
            // The blocker keeps index-change signals quiet while the stored value is shown.
            // findData returns -1 for an unknown value, which leaves the picker with no selection.
            const QSignalBlocker block(m_animation);
            // An unknown stored value matches no option.
            m_animation->setCurrentIndex(m_animation->findData(animation));
        }
        // The previews are made afresh whenever what they show changes.
        const QStringList listening{QString::number(indicator), QString::number(mode), QString::number(context),
                                    QString::number(enabled)};
        // On the first sync the cached identity is empty, so the listening preview is always built
        // once.
        if (listening != m_listeningIdentity) {
            m_listeningIdentity = listening;
            replacePreview(m_listeningHolder, enabled, false);
        }
        const auto word = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
        const QStringList processing{animation, word(indicator) + word(mode) + word(context)};
        // The processing preview also depends on the master switch through the listening list.
        // Turning the card off therefore changes listening, and both previews are rebuilt, even
        // though the processing list is unchanged.
        if (processing != m_processingIdentity || listening != m_lastListeningForProcessing) {
            m_processingIdentity = processing;
            m_lastListeningForProcessing = listening;
            replacePreview(m_processingHolder, enabled, true);
        }
    }

private:
    // Adds an empty zero-margin row to the column at the current position; replacePreview fills it
    // later.
    QWidget* holder(QVBoxLayout* column, const QString& name)
    {
        auto* w = new QWidget;
        w->setObjectName(name);
        auto* l = new QHBoxLayout(w);
        l->setContentsMargins(0, 0, 0, 0);
        column->addWidget(w);
        return w;
    }

    // Empties the holder, deleting both the old preview widget and the stretch items. A
    // makeOverlayPreview factory, when set, takes precedence and may return null, which hides the
    // holder. Otherwise an OverlayPreviewCard is built, and services().queue must then be non-null
    // because it is dereferenced. The stretches on both sides centre the preview.
    void replacePreview(QWidget* holder, bool enabled, bool transcribing)
    {
        auto* l = static_cast<QHBoxLayout*>(holder->layout());
        while (QLayoutItem* item = l->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        const auto& make = m_view.services().makeOverlayPreview;
        QWidget* preview = make ? make(enabled, transcribing)
                                : new OverlayPreviewCard(enabled, transcribing, m_view.theme(), m_view.isDark(),
                                                         UserDefaults::standard(), *m_view.services().queue);
        holder->setVisible(preview != nullptr);
        if (!preview)
            return;
        l->addStretch(1);
        l->addWidget(preview);
        l->addStretch(1);
    }

    // The row is named key + "Row" and its switch is named after the key itself. Its initial state
    // is set before the toggled handler is connected, so building the page writes nothing. After
    // that, each flip stores the bool under key and calls sync.
    BrandToggleRow* toggle(QVBoxLayout* column, const QString& key, const QString& title, int indent)
    {
        auto* row = new BrandToggleRow(title, m_view.theme(), m_view.isDark());
        row->setObjectName(key + QStringLiteral("Row"));
        row->toggle()->setObjectName(key);
        row->label()->setFont(BrandFont::callout());
        // Shown as stored from the start, so the switch does not slide in when the page opens.
        row->setInitialChecked(setting(key));
        connect(row->toggle(), &QAbstractButton::toggled, this, [this, key](bool on) {
            UserDefaults::standard().setBool(key, on);
            sync();
        });
        row->setContentsMargins(indent, 0, 0, 0);
        column->addWidget(row);
        return row;
    }

    BrandToggleRow* m_enabled;
    BrandToggleRow* m_indicator;
    BrandToggleRow* m_mode;
    BrandToggleRow* m_context;
    QComboBox* m_animation;
    QWidget* m_listeningHolder;
    QWidget* m_processingHolder;
    // These identities serve as cache keys: the last values each preview was built from.
    QStringList m_listeningIdentity;
    QStringList m_processingIdentity;
    QStringList m_lastListeningForProcessing;
};

}  // namespace

// The page class sits in an anonymous namespace, so other files can create it only through this
// function.
OnboardingPage* makeAppearanceStep(OnboardingView& view) { return new AppearanceStep(view); }
