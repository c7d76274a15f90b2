#pragma once

#include "platform/FocusedElement.h"

#include <optional>

// The focused element when the keyboard focus is in one of our own windows, read from Qt's
// accessibility interfaces in-process. None when the focus is elsewhere (or we cannot tell from
// this thread): then the caller asks the desktop.
namespace OwnWindowFocus {

std::optional<FocusQuery> focusedElement();

// Types into the focused text widget of our own active window: `deleteBefore` characters before
// the caret go first, then `text` goes in at the caret, as one step the user can undo. False when
// no editable widget of ours has the focus (the caller pastes as usual). A paste into our own
// window would have it read the clipboard we serve, and wait for an answer from its own thread.
bool insertText(int deleteBefore, const QString& text);

// Our role for a Qt accessibility role and states.
struct RoleFacts {
    ElementRole role = ElementRole::other;
    bool secure = false;
};
RoleFacts roleFacts(int qtRole, bool multiLine, bool editable, bool passwordEdit);

}  // namespace OwnWindowFocus
