/*
 * Combines what is known about the focused field, the browser page and the application into one
 * DictationContext, with the field's label taking precedence over the page and the page over the
 * application.
 */
#include "app/DictationContext.h"

#include "app/BrowserContext.h"
#include "app/FieldLabel.h"

const QStringList& DictationContext::tersePlaces()
{
    static const QStringList places{QStringLiteral("Spreadsheet"), QStringLiteral("Tasks"), QStringLiteral("Design"),
        QStringLiteral("Social"), QStringLiteral("Video"), QStringLiteral("Music"), QStringLiteral("Shopping"),
        QStringLiteral("Finance")};
    return places;
}

DictationContext DictationContext::resolve(const std::optional<FieldContext>& field,
    const std::optional<BrowserLocation>& browser, const std::optional<QString>& appTag)
{
    DictationContext context;
    // A secure field returns at once with no tag and isQuery and isLauncher false, whatever the
    // browser or app say.
    if (field && field->isSecure) {
        // Nothing about a password field may shape or reveal the text.
        context.allowsStructure = false;
        context.isSecureField = true;
        return context;
    }

    const std::optional<QString> label = field ? field->label : std::nullopt;
    const bool searchLabel = FieldLabel::isSearch(label);
    // Structure stays possible when no field is known, or when the field is neither a text field
    // nor labelled as a search.
    const bool structureCandidate = !field || (!field->isTextField && !searchLabel);

    std::optional<QString> browserTag;
    if (browser)
        browserTag = browser->kind() == BrowserLocation::document ? BrowserContext::tagForHost(browser->text())
                                                                  : BrowserContext::tagFromTitle(browser->text());

    if (std::optional<QString> labelTag = FieldLabel::tag(label))
        context.tag = labelTag;
    else if (browserTag)
        context.tag = browserTag;
    else
        context.tag = appTag;

    const QString search = QStringLiteral("Search");
    context.isQuery = searchLabel || context.tag == search;
    // isLauncher looks only at the application's own tag, even when the label or page chose the
    // resolved tag.
    context.isLauncher = appTag == search;
    // A terse tag turns structure off even for a candidate: no field plus app tag "Music" gives
    // allowsStructure false.
    context.allowsStructure = structureCandidate && !(context.tag && tersePlaces().contains(*context.tag));
    context.isSecureField = false;
    return context;
}
