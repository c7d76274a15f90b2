#pragma once

#include "platform/BrowserWindows.h"

#include <QHash>
#include <QList>

// Answers from `windows` by process id and records every process asked about;
// install with BrowserWindows::setShared.
class FakeBrowserWindows : public BrowserWindows {
public:
    std::optional<BrowserWindow> focusedWindow(qint64 processIdentifier) override
    {
        asked.append(processIdentifier);
        const auto found = windows.constFind(processIdentifier);
        if (found == windows.constEnd())
            return std::nullopt;
        return *found;
    }
    QHash<qint64, BrowserWindow> windows;
    QList<qint64> asked;
};
