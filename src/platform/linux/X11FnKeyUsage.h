#pragma once

#include "platform/FnKeyUsage.h"

#include <QString>
#include <optional>

struct _XDisplay;

// What the X keymap makes Right Ctrl (the key that stands for fn) do. Freed (0) when the key
// gives Control_R and nothing else: no layout switch, Compose or other symbol on any of its levels
// or groups. Anything else bound to it reads 1. Read afresh from the server at each call, on a
// connection of its own; none without a display.
class X11FnKeyUsage : public FnKeyUsage {
public:
    // displayName empty: $DISPLAY.
    explicit X11FnKeyUsage(const QString& displayName = QString());
    ~X11FnKeyUsage() override;
    X11FnKeyUsage(const X11FnKeyUsage&) = delete;
    X11FnKeyUsage& operator=(const X11FnKeyUsage&) = delete;

    std::optional<qint64> usageType() override;
    bool isConnected() const { return m_display != nullptr; }

    // The rule over the symbols one key gives (every group and level, NoSymbol left out).
    static qint64 usageOf(const QList<unsigned long>& keysyms);

private:
    _XDisplay* m_display = nullptr;
};
