#pragma once

#include "platform/FocusedElement.h"

#include <QList>
#include <QString>

// A scripted element: each read answers from its field (none: the read fails) and is counted.
class FakeAccessibleElement : public AccessibleElement {
public:
    std::optional<ElementRole> role() override { return roleValue; }
    bool isSecure() override { return secure; }
    std::optional<QString> placeholder() override { return placeholderValue; }
    std::optional<QString> description() override { return descriptionValue; }
    std::optional<QString> title() override { return titleValue; }
    std::optional<QString> value() override
    {
        ++valueReads;
        return text;
    }
    std::optional<bool> isValueSettable() override { return settable; }
    std::optional<qint64> selectionStart() override { return selection; }
    std::optional<QString> stringForRange(qint64 location, qint64 length) override
    {
        rangesAsked.append({location, length});
        // Like a real application: a range past the end is cut short.
        if (!answersRanges || !text || location < 0 || location > text->size())
            return std::nullopt;
        return text->mid(location, length);
    }
    bool isSameElement(const AccessibleElement& other) const override
    {
        const auto* fake = dynamic_cast<const FakeAccessibleElement*>(&other);
        return fake && identity == fake->identity;
    }

    std::optional<ElementRole> roleValue = ElementRole::textField;
    bool secure = false;
    std::optional<QString> placeholderValue;
    std::optional<QString> descriptionValue;
    std::optional<QString> titleValue;
    std::optional<QString> text;
    std::optional<bool> settable = false;
    std::optional<qint64> selection;
    bool answersRanges = true;
    int identity = 0;  // handles with the same identity refer to the same element

    int valueReads = 0;
    QList<std::pair<qint64, qint64>> rangesAsked;
};

// The facility with a scripted trust and focus; records time-outs and trust requests.
class FakeFocusedElement : public FocusedElement {
public:
    bool isTrusted() override { return trusted; }
    void requestTrust() override { ++trustRequests; }
    FocusQuery focusedElement() override
    {
        ++focusQueries;
        timeoutsAtFocusQuery.append(currentTimeout);
        if (!focused)
            return {nullptr, failure};
        return {focused, FocusResult::success};
    }
    void setMessagingTimeout(int milliseconds) override
    {
        currentTimeout = milliseconds;
        timeoutsSet.append(milliseconds);
    }

    bool trusted = true;
    std::shared_ptr<FakeAccessibleElement> focused;
    FocusResult failure = FocusResult::noValue;

    int trustRequests = 0;
    int focusQueries = 0;
    int currentTimeout = 0;
    QList<int> timeoutsSet;
    QList<int> timeoutsAtFocusQuery;
};
