// Linux has no Dock and no in-app updater (a distribution package is updated by its package
// manager): no window offers a control for either, since it could only do nothing.
#include "FakeMenuBarDelegate.h"
#include "TestSupport.h"
#include "core/UserDefaults.h"
#include "ui/menubar/MenuBarView.h"
#include "ui/menubar/MenuBarWindow.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/settings/GeneralSettingsView.h"
#include "ui/shell/WindowHosts.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThreadPool>
#include <gtest/gtest.h>

namespace {

// The texts of every control and label a user can see in a window.
QStringList shownTexts(QWidget& window)
{
    QStringList texts;
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&window))
            continue;
        if (auto* label = qobject_cast<QLabel*>(w))
            texts << label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(w))
            texts << button->text() << button->accessibleName();
    }
    texts.removeAll(QString());
    return texts;
}

QStringList absentFacilities(QWidget& window)
{
    static const QRegularExpression facility(QStringLiteral("\\bDock\\b|Updates?\\b|up to date"),
        QRegularExpression::CaseInsensitiveOption);
    return shownTexts(window).filter(facility);
}

void settle()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

TEST(AbsentFacilities, MenuBarWindowOffersNoUpdateCheckWithoutAnUpdater)
{
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("d.json")));
    // The application's delegate, like any, has no updater unless it says so.
    struct PlainDelegate : FakeMenuBarDelegate {
        bool hasUpdater() const override { return MenuBarDelegate::hasUpdater(); }
    } plain;
    MenuBarWindow window(&plain, defaults);
    window.show();
    settle();
    EXPECT_EQ(absentFacilities(window), QStringList());
    ASSERT_TRUE(shownTexts(window).contains(QStringLiteral("Quit Kiv")));

    // The check sees the row where there is an updater to run.
    FakeMenuBarDelegate withUpdater;
    MenuBarWindow offering(&withUpdater, defaults);
    offering.show();
    settle();
    EXPECT_TRUE(absentFacilities(offering).contains(QStringLiteral("Check for Updates...")));
}

TEST(AbsentFacilities, TheApplicationsOnboardingOffersNoAutomaticUpdates)
{
    TestSupport::resetDefaults();
    auto* window = new OnboardingHostWindow;
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    // The flow as the application builds it.
    window->setContent(OnboardingContent::shared().onboarding({}, {}, false));
    auto* flow = qobject_cast<OnboardingView*>(window->content());
    ASSERT_NE(flow, nullptr);
    window->show();
    for (int step = 0; step <= 7; ++step) {
        flow->setStep(step);
        settle();
        EXPECT_EQ(absentFacilities(*window), QStringList()) << "page " << step;
    }
    // The last page still offers what Linux has: start at login.
    EXPECT_TRUE(shownTexts(*window).contains(QStringLiteral("Start Kiv when I log in")));
    delete window;
    QThreadPool::globalInstance()->waitForDone(2000);
    settle();
}

TEST(AbsentFacilities, GeneralSettingsOfferNoDockWithoutOne)
{
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("d.json")));
    GeneralSettingsView page(Theme::theme(ThemeID::kiv), true, GeneralSettingsActions{},
        GeneralSettingsServices{&defaults, nullptr, nullptr, nullptr, nullptr, false});
    page.show();
    settle();
    EXPECT_EQ(absentFacilities(page), QStringList());
}

}  // namespace
