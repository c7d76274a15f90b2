#pragma once

#include "app/BrowserLocation.h"
#include "vocabulary/FieldContext.h"

#include <QString>
#include <QStringList>
#include <optional>

// Where one dictation's text will go, worked out once when listening starts.
struct DictationContext {
    std::optional<QString> tag;   // the app-kind tag, or none
    bool allowsStructure = true;  // lists and paragraphs may be produced
    bool isQuery = false;         // a search or query box
    bool isLauncher = false;      // the frontmost application is a launcher
    bool isSecureField = false;   // a password field

    friend bool operator==(const DictationContext&, const DictationContext&) = default;

    // Tags of places that take short, unstructured text.
    static const QStringList& tersePlaces();

    // The field's label decides first, then the web page, then the application.
    static DictationContext resolve(const std::optional<FieldContext>& field,
        const std::optional<BrowserLocation>& browser, const std::optional<QString>& appTag);
};
