#pragma once

// Qt 6.4 answers an accessibility client's question for a scroll area's child by an index it does
// not check: a scroll bar that has just hidden leaves the client's count one too high, and the
// next question reads past the list and crashes the program (a screen reader walking a page whose
// scroll bar comes and goes). Installed once after the application object exists, scroll areas
// answer through the plain widget interface instead, which checks its indexes.
namespace ScrollAreaAccessibility {
void install();
}
