#pragma once

// Qt 6.4 names a combo box by its current value on Linux, whatever accessible name it was given,
// so a screen reader says "Pulse, combo box" where the row says "While processing". Installed once
// after the application object exists, a combo box given a name is named by it, its value stays
// its value, and it keeps its list and its action to open it.
namespace ComboBoxAccessibility {
void install();
}
