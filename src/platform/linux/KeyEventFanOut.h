#pragma once

#include "platform/KeyEvents.h"

#include <functional>
#include <map>
#include <utility>
#include <vector>

// How the key sources hand an event on. Handlers may add or remove taps and monitors while they
// run: each pass works from the handles there were at its start and skips those gone since.
namespace KeyEventFanOut {

using Monitors = std::map<KeyEvents::Handle, std::pair<unsigned, std::function<void(const KeyEvent&)>>>;

// Whether every tap lets the event through; false at the first that keeps it. filterOf gives a
// tap's filter, which is copied before it runs, as the tap may be removed meanwhile.
template <class Taps, class FilterOf>
bool passesTaps(const Taps& taps, const KeyEvent& event, FilterOf filterOf)
{
    std::vector<KeyEvents::Handle> handles;
    for (const auto& entry : taps)
        handles.push_back(entry.first);
    for (const KeyEvents::Handle handle : handles) {
        const auto it = taps.find(handle);
        if (it == taps.end())
            continue;
        const std::function<bool(const KeyEvent&)> filter = filterOf(it->second);
        if (!filter(event))
            return false;
    }
    return true;
}

// Hands the event to every monitor whose mask takes its kind.
inline void notifyMonitors(const Monitors& monitors, const KeyEvent& event)
{
    const unsigned kind = event.type == KeyEvent::Type::keyDown ? KeyEvents::keyDownMask
        : event.type == KeyEvent::Type::keyUp                  ? KeyEvents::keyUpMask
        : event.type == KeyEvent::Type::flagsChanged           ? KeyEvents::flagsChangedMask
                                                               : 0u;
    std::vector<KeyEvents::Handle> handles;
    for (const auto& [handle, monitor] : monitors)
        if (monitor.first & kind)
            handles.push_back(handle);
    for (const KeyEvents::Handle handle : handles) {
        const auto it = monitors.find(handle);
        if (it == monitors.end())
            continue;
        const std::function<void(const KeyEvent&)> observer = it->second.second;
        observer(event);
    }
}

}  // namespace KeyEventFanOut
