// Every text in Kiv's windows is read against what is actually painted under it: each window is
// rendered as the screen shows it (translucent over the desktop of its appearance, or opaque over
// its own palette where there is no compositor), in light and dark, and the colour each label put
// on the screen is measured against the colour beneath it.
#include "FakeDesktopAppearance.h"
#include "FakeMainQueue.h"
#include "FakeMenuBarDelegate.h"
#include "FakeVoiceSession.h"
#include "FakeWindowSurface.h"
#include "ScopedHook.h"
#include "app/SetupProgress.h"
#include "core/UserDefaults.h"
#include "system/PermissionsService.h"
#include "text/TranscriptCleaner.h"
#include "ui/menubar/MenuBarWindow.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/overlay/OverlayPieces.h"
#include "ui/overlay/OverlayView.h"
#include "ui/overlay/OverlayWindow.h"
#include "ui/settings/GeneralSettingsView.h"
#include "ui/settings/SettingsSections.h"
#include "ui/settings/SettingsView.h"
#include "ui/shell/WindowHosts.h"
#include "ui/theme/Appearance.h"
#include "ui/theme/ThemeManager.h"

#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTemporaryDir>
#include <QThreadPool>
#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <optional>

namespace {

using S = VoiceSession::State;

double channel(int value)
{
    const double c = value / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(QRgb c) { return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c)); }

double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The desktop under a translucent window: a plain desktop of the same appearance.
QColor desktop(bool dark) { return dark ? QColor(0x2b, 0x2d, 0x33) : QColor(0xe9, 0xeb, 0xef); }

QImage shot(QWidget& window, const QColor& under)
{
    QImage image(window.size(), QImage::Format_RGB32);
    image.fill(under);
    QPainter p(&image);
    // A masked window (no compositor) renders its mask's bounding box at the offset given.
    window.render(&p, window.mask().boundingRect().topLeft(), QRegion(), QWidget::DrawChildren);
    return image;
}

// The part of a widget its window shows: clipped by every parent (scroll areas cut their content).
QRect shownRect(QWidget* item, QWidget& window)
{
    QRect r(item->mapTo(&window, QPoint(0, 0)), item->size());
    for (QWidget* w = item->parentWidget(); w && w != &window; w = w->parentWidget())
        r &= QRect(w->mapTo(&window, QPoint(0, 0)), w->size());
    return r & window.rect();
}

struct Reading {
    QString text;
    double ratio;
    QColor ink;
    QColor under;
    double needed;
};

// A text on the screen: a label or text field, whose text roles can be made clear, or one of the
// card's own text pieces, which paint nothing but their text.
struct TextItem {
    QWidget* widget;
    QString text;
    bool inkOnly;
};

// Shown as unavailable: disabled, or dimmed as a whole by an opacity effect (a model too large for
// this computer). Such text, like a disabled control's, is not held to the ratios.
bool shownInactive(QWidget* w, QWidget& window)
{
    if (!w->isEnabled())
        return true;
    for (QWidget* p = w; p && p != &window; p = p->parentWidget()) {
        auto* dim = qobject_cast<QGraphicsOpacityEffect*>(p->graphicsEffect());
        if (dim && dim->isEnabled() && dim->opacity() < 1)
            return true;
    }
    return false;
}

QList<TextItem> textItems(QWidget& window)
{
    QList<TextItem> items;
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&window) || shownInactive(w, window) || shownRect(w, window).isEmpty())
            continue;
        QString text;
        bool inkOnly = false;
        if (auto* label = qobject_cast<QLabel*>(w))
            text = label->text();
        else if (auto* edit = qobject_cast<QTextEdit*>(w))
            text = edit->toPlainText();
        else if (auto* plain = qobject_cast<QPlainTextEdit*>(w))
            text = plain->toPlainText();
        else if (auto* line = qobject_cast<TextLine*>(w))
            text = line->text(), inkOnly = true;
        else if (auto* note = qobject_cast<NoteLabel*>(w))
            text = note->text(), inkOnly = true;
        // A text of dashes or dots alone is too thin for its ink to reach its colour.
        if (std::any_of(text.begin(), text.end(), [](QChar c) { return c.isLetterOrNumber(); }))
            items.append({w, text, inkOnly});
    }
    return items;
}

// Holds back a widget's painting.
class NoPaint : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::Paint; }
};

// Renders the window twice, the second time without the texts (their text roles made clear, or
// their painting held back): the pixels a text changed are its ink, and the first image's pixel
// against the second's is the text's colour against what lies under it.
QList<Reading> readTexts(QWidget& window, const QColor& under)
{
    const QList<TextItem> items = textItems(window);
    const QImage painted = shot(window, under);
    QList<QPalette> kept;
    NoPaint noPaint;
    for (const TextItem& item : items) {
        kept.append(item.widget->palette());
        if (item.inkOnly) {
            item.widget->installEventFilter(&noPaint);
            continue;
        }
        QPalette clear = item.widget->palette();
        for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text, QPalette::BrightText})
            clear.setColor(role, Qt::transparent);
        item.widget->setPalette(clear);
    }
    const QImage bare = shot(window, under);
    for (int i = 0; i < items.size(); ++i) {
        items[i].widget->removeEventFilter(&noPaint);
        if (!items[i].inkOnly)
            items[i].widget->setPalette(kept[i]);
    }

    QList<Reading> readings;
    for (const TextItem& item : items) {
        const QRect r = shownRect(item.widget, window);
        Reading best{item.text, 0, {}, {}, 0};
        for (int y = r.top(); y <= r.bottom(); ++y) {
            for (int x = r.left(); x <= r.right(); ++x) {
                const QRgb a = painted.pixel(x, y), b = bare.pixel(x, y);
                if (a == b)
                    continue;
                const double ratio = contrast(a, b);
                if (ratio > best.ratio)
                    best = {item.text, ratio, QColor(a), QColor(b), 0};
            }
        }
        if (best.ratio == 0)
            continue;
        // Large text (24 px, or 18.7 px bold) reads at 3:1; body text needs 4.5:1.
        const QFontInfo font(item.widget->font());
        const bool large = font.pixelSize() >= 24 || (font.pixelSize() >= 18.7 && font.weight() >= QFont::DemiBold);
        best.needed = large ? 3.0 : 4.5;
        readings.append(best);
    }
    return readings;
}

// Checks every reading, naming the view and the text that fails.
void expectReadable(QWidget& window, const QColor& under, const QString& where, int* measured = nullptr)
{
    const QList<Reading> readings = readTexts(window, under);
    if (measured)
        *measured += readings.size();
    for (const Reading& r : readings)
        EXPECT_GE(r.ratio, r.needed) << where.toStdString() << ": \"" << r.text.left(60).toStdString() << "\" is "
                                     << r.ink.name().toStdString() << " on " << r.under.name().toStdString()
                                     << ", contrast " << r.ratio;
}

void settle()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

class TextContrastTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedShared<WindowSurface>> sharedWindowSurface;

    void SetUp() override
    {
        std::tie(dark, compositing) = GetParam();
        defaults = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("d.json")));
        defaults->setString(QStringLiteral("appearance"), dark ? QStringLiteral("dark") : QStringLiteral("light"));
        themes = std::make_unique<ThemeManager>(*defaults);
        appearance = std::make_unique<Appearance>(*defaults, desktopAppearance);
        surface = std::make_shared<FakeWindowSurface>(compositing);
        sharedWindowSurface.emplace(surface);
    }

    QString where(const QString& view) const
    {
        return QStringLiteral("%1, %2, %3").arg(view, dark ? "dark" : "light", compositing ? "translucent" : "opaque");
    }
    // What shows under a window: the desktop through a translucent one, else its own palette.
    QColor under(QWidget& window) const
    {
        return window.testAttribute(Qt::WA_TranslucentBackground) ? desktop(dark) : window.palette().color(QPalette::Window);
    }

    bool dark = false;
    bool compositing = true;
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    FakeDesktopAppearance desktopAppearance;
    std::unique_ptr<ThemeManager> themes;
    std::unique_ptr<Appearance> appearance;
    std::shared_ptr<FakeWindowSurface> surface;
};

TEST_P(TextContrastTest, EveryCardTextStandsOutInEveryTheme)
{
    const QJsonObject allOn;
    const QJsonObject compact{{"overlayShowsMode", false}, {"overlayShowsContext", false}};
    const QList<std::tuple<const char*, QJsonObject, std::function<void(FakeVoiceSession&)>>> states{
        {"listening", allOn, [](FakeVoiceSession& s) {
             s.setState(S::makeListening());
             s.setModeTag(QStringLiteral("Email"));
             s.setAppName(QStringLiteral("Thunderbird"));
             s.setMicIsLowQuality(true);
         }},
        {"transcribing", allOn, [](FakeVoiceSession& s) { s.setState(S::makeTranscribing()); }},
        {"completed", allOn, [](FakeVoiceSession& s) {
             s.setState(S::makeCompleted(QStringLiteral("x")));
             s.setTranscription(QStringLiteral("Remind me to send the plan before Friday."));
         }},
        {"error", compact, [](FakeVoiceSession& s) {
             s.setState(S::makeError(QStringLiteral("The speech model could not be loaded.")));
         }},
        {"notice", allOn, [](FakeVoiceSession& s) {
             s.setNotice(VoiceSession::Notice{QStringLiteral("Didn't catch that"), QStringLiteral("mic.slash")});
         }},
        {"notice, compact", compact, [](FakeVoiceSession& s) {
             s.setNotice(VoiceSession::Notice{QStringLiteral("Didn't catch that"), QStringLiteral("mic.slash")});
         }},
        {"blocked microphone", allOn, [](FakeVoiceSession& s) { s.setMicBlockedDeviceName(QStringLiteral("Headset")); }},
        {"tap hint", allOn, [](FakeVoiceSession& s) { s.setTapHintShowing(true); }},
        {"copy prompt", allOn, [](FakeVoiceSession& s) {
             s.setState(S::makeCompleted(QStringLiteral("x")));
             s.setCopyPrompt(VoiceSession::CopyPrompt{QStringLiteral("Move the stand-up to 10:30.")});
         }},
        {"task", allOn, [](FakeVoiceSession& s) {
             s.setTaskNotification(VoiceSession::TaskNotification{QStringLiteral("Reminder set"),
                 QStringLiteral("Kiv will remind you at 4 pm.")});
         }},
    };
    int measured = 0;
    for (ThemeID id : ThemeIDs::allCases()) {
        themes->setSelected(id);
        for (const auto& [name, switches, script] : states) {
            for (const QString& key : defaults->keys())
                if (key.startsWith(QStringLiteral("overlay")))
                    defaults->remove(key);
            for (auto it = switches.begin(); it != switches.end(); ++it)
                defaults->setValue(it.key(), it.value());
            FakeVoiceSession session;
            OverlayWindow window(surface.get(), themes.get(), appearance.get());
            window.setAnimationsEnabled(false);
            window.setCoordinator(&session);
            window.view()->setDefaults(defaults.get());
            script(session);
            window.view()->rebuild();
            window.show();
            settle();
            expectReadable(*window.panel(), under(*window.panel()),
                where(QStringLiteral("card %1 (%2)").arg(QString::fromLatin1(name), Theme::theme(id).name)), &measured);
            window.hideImmediately();
        }
    }
    // The check read the texts: every state shows at least one.
    EXPECT_GE(measured, int(states.size() * ThemeIDs::allCases().size()));
}

TEST_P(TextContrastTest, MenuBarWindowTextsStandOut)
{
    FakeMenuBarDelegate delegate;
    delegate.status = {QStringLiteral("Microphone access off"), MenuBarModel::Status::error,
        MenuBarModel::Remedy{MenuBarModel::Remedy::Kind::microphone, {}}};
    MenuBarWindow window(&delegate, *defaults);
    window.setThemeSources(*themes, *appearance);
    window.show();
    settle();
    int measured = 0;
    expectReadable(window, under(window), where(QStringLiteral("menu-bar window")), &measured);
    EXPECT_GE(measured, 6);
    window.hide();
}

TEST_P(TextContrastTest, EveryOnboardingPageStandsOut)
{
    PermissionsService perms;
    perms.setAccessibility(true);
    perms.setMicrophone(PermissionState::granted);
    TranscriptCleaner cleaner;
    SetupProgress setup;
    setup.setFinished(true);
    FakeMainQueue queue;
    for (int step = 0; step <= 7; ++step) {
        OnboardingView::Services services;
        services.perms = &perms;
        services.cleaner = &cleaner;
        services.setup = &setup;
        services.queue = &queue;
        services.currentMicrophone = [] { return AudioInputInfo::Device{QStringLiteral("Built-in"), 48000, false}; };
        auto* window = new OnboardingHostWindow;
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->setDark(dark);
        auto* view = new OnboardingView(services, Theme::theme(ThemeID::kiv), dark, {}, {});
        view->setStep(step);
        window->setContent(view);
        window->resize(OnboardingHostWindow::contentWidth, OnboardingHostWindow::maximumHeight);
        window->show();
        settle();
        int measured = 0;
        expectReadable(*window, under(*window), where(QStringLiteral("onboarding page %1").arg(step)), &measured);
        EXPECT_GE(measured, 1) << "page " << step;
        delete window;
        QThreadPool::globalInstance()->waitForDone(2000);
        settle();
    }
}

TEST_P(TextContrastTest, SettingsSectionsStandOut)
{
    SettingsWindow window(*themes, dark);
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    installSettingsSections(*window.view(), {GeneralSettingsActions{{}, [] {}, {}, QStringLiteral("1"), QStringLiteral("2")}});
    window.show();
    for (SettingsSection section : {SettingsSection::general, SettingsSection::transcription, SettingsSection::vocabulary,
             SettingsSection::logs}) {
        window.view()->select(section);
        settle();
        int measured = 0;
        expectReadable(window, under(window), where(QStringLiteral("settings %1").arg(SettingsSections::rawValue(section))),
            &measured);
        EXPECT_GE(measured, 2);
    }
    window.hide();
}

INSTANTIATE_TEST_SUITE_P(Appearances, TextContrastTest,
    ::testing::Combine(::testing::Bool(), ::testing::Bool()), [](const auto& info) {
        return std::string(std::get<0>(info.param) ? "Dark" : "Light") + (std::get<1>(info.param) ? "Translucent" : "Opaque");
    });

}  // namespace
