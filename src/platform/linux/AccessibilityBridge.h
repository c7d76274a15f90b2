#pragma once

#include <QDBusConnection>

// Qt's bridge to the accessibility bus (AT-SPI) decides once, as it starts, whether it puts the
// application's windows on the bus: Qt 6.4 reads org.a11y.Status (IsEnabled, ScreenReaderEnabled)
// then and never follows a later change. A screen reader started after Kiv, or accessibility
// turned on by the guide's Grant, would find no Kiv there until it restarts; so Kiv's windows are
// on the bus whenever the bus is there. Dictation needs accessibility on anyway, so this costs
// nothing where Kiv works.
namespace AccessibilityBridge {

// Before the application object exists. A choice the user made in the environment stands.
void keepWindowsOnBus();
// Once it exists: the programs Kiv starts do not inherit the choice once Qt's bridge has read it,
// nor when the accessibility bus cannot come.
void applicationStarted(QDBusConnection bus = QDBusConnection::sessionBus());

}  // namespace AccessibilityBridge
