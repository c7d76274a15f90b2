#pragma once

#include "platform/FocusedElement.h"

#include <optional>

// The focused element when the keyboard focus is in one of our own windows, read from Qt's
// accessibility interfaces in-process. None when the focus is elsewhere (or we cannot tell from
// this thread): then the caller asks the desktop.
namespace OwnWindowFocus {

std::optional<FocusQuery> focusedElement();

// Our role for a Qt accessibility role and states.
struct RoleFacts {
    ElementRole role = ElementRole::other;
    bool secure = false;
};
RoleFacts roleFacts(int qtRole, bool multiLine, bool editable, bool passwordEdit);

}  // namespace OwnWindowFocus
