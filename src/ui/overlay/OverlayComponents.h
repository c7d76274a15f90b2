#pragma once

class UserDefaults;

// The card's three switches, read from the store at every draw.
struct OverlayComponents {
    bool showsIndicator = true;
    bool showsMode = true;
    bool showsContext = true;

    // Absent, or anything that is not a Boolean or a number, counts as on.
    static OverlayComponents current(const UserDefaults& defaults);
    // Once per store: turns the retired "displayMode" into the switches.
    static void migrateIfNeeded(UserDefaults& defaults);

    friend bool operator==(const OverlayComponents&, const OverlayComponents&) = default;
};
