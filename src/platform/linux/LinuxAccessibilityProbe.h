#pragma once

// The two halves of accessibility trust on a Linux desktop, each asked directly: the
// accessibility bus (AT-SPI) is there and switched on, and the X server offers the input
// extensions that global keys and synthetic key presses need.
namespace LinuxAccessibilityProbe {

// org.a11y.Bus on the session bus says IsEnabled and hands out its address.
bool accessibilityBusEnabled();
// The display has XInput 2 and XTest.
bool x11InputExtensionsPresent();

}  // namespace LinuxAccessibilityProbe
