/*
 * Maps symbol names to single code points of the icon font through one static hash, and turns a
 * name into a one-character string to draw. codePoint is the only lookup into the table. glyph
 * builds on it and falls back to the text.cursor entry. names lists every key in sorted order for
 * callers that go through the whole table.
 */
#include "ui/theme/Symbols.h"

#include <QHash>

namespace {
// Symbol name -> Material Icons code point (names from the font's own codepoint list).
const QHash<QString, char32_t>& table()
{
    // Built once on the first call, and C++ initialises a function-local static only once even
    // when two threads call at the same time. Several names share a code point (mic and mic.fill,
    // mic.slash and mic.slash.fill), so a code point does not identify a single name. QString keys
    // compare exactly and case-sensitively, so a view must pass the name exactly as it is written
    // here.
    static const QHash<QString, char32_t> map{
        {QStringLiteral("sparkles"), 0xe65f},                      // auto_awesome
        {QStringLiteral("arrow.right"), 0xe5c8},                   // arrow_forward
        {QStringLiteral("trash"), 0xe92e},                         // delete_outline
        {QStringLiteral("hourglass"), 0xea5b},                     // hourglass_top
        {QStringLiteral("exclamationmark.triangle.fill"), 0xe002}, // warning
        {QStringLiteral("exclamationmark.triangle"), 0xf083},      // warning_amber
        {QStringLiteral("lock.fill"), 0xe897},                     // lock
        {QStringLiteral("mic.slash.fill"), 0xe02b},                // mic_off
        {QStringLiteral("mic.slash"), 0xe02b},                     // mic_off
        {QStringLiteral("airpods"), 0xf01f},                       // headphones
        {QStringLiteral("hand.tap.fill"), 0xe913},                 // touch_app
        {QStringLiteral("doc.on.clipboard"), 0xe14f},              // content_paste
        {QStringLiteral("checkmark.seal.fill"), 0xef76},           // verified
        {QStringLiteral("envelope.fill"), 0xe0be},                 // email
        {QStringLiteral("message.fill"), 0xe0c9},                  // message
        {QStringLiteral("person.2.fill"), 0xe7fb},                 // people
        {QStringLiteral("note.text"), 0xe26c},                     // notes
        {QStringLiteral("doc.text.fill"), 0xe873},                 // description
        {QStringLiteral("tablecells.fill"), 0xe265},               // table_chart
        {QStringLiteral("rectangle.on.rectangle.angled"), 0xe41b}, // slideshow
        {QStringLiteral("paintbrush.pointed.fill"), 0xe3ae},       // brush
        {QStringLiteral("checklist"), 0xe6b1},                     // checklist
        {QStringLiteral("play.rectangle.fill"), 0xe1c4},           // play_circle
        {QStringLiteral("music.note"), 0xe405},                    // music_note
        {QStringLiteral("magnifyingglass"), 0xe8b6},               // search
        {QStringLiteral("cart.fill"), 0xe8cc},                     // shopping_cart
        {QStringLiteral("dollarsign.circle.fill"), 0xe263},        // monetization_on
        {QStringLiteral("bubble.left.and.bubble.right.fill"), 0xe0bf}, // forum
        {QStringLiteral("globe"), 0xe894},                         // language
        {QStringLiteral("chevron.right"), 0xe5cc},                 // chevron_right
        {QStringLiteral("mic.fill"), 0xe029},                      // mic
        {QStringLiteral("mic"), 0xe029},                           // mic
        {QStringLiteral("textformat.abc"), 0xe8ce},                // spellcheck
        {QStringLiteral("doc.text.magnifyingglass"), 0xe880},      // find_in_page
        {QStringLiteral("stop.fill"), 0xe047},                     // stop
        {QStringLiteral("gear"), 0xe8b8},                          // settings
        {QStringLiteral("arrow.down.circle"), 0xf181},             // arrow_circle_down
        {QStringLiteral("power"), 0xe8ac},                         // power_settings_new
        {QStringLiteral("text.cursor"), 0xe262},                   // text_fields
        {QStringLiteral("largecircle.fill.circle"), 0xe837},       // radio_button_checked
        {QStringLiteral("circle"), 0xe836},                        // radio_button_unchecked
        {QStringLiteral("airplane"), 0xe195},                      // airplanemode_active
        {QStringLiteral("cpu"), 0xe322},                           // memory
        {QStringLiteral("accessibility"), 0xe84e},                 // accessibility
        {QStringLiteral("bell.badge.fill"), 0xe7f7},               // notifications_active
        {QStringLiteral("bell.slash"), 0xe7f6},                    // notifications_off
        {QStringLiteral("checkmark.circle.fill"), 0xe86c},         // check_circle
        {QStringLiteral("exclamationmark.circle"), 0xe001},        // error_outline
        {QStringLiteral("menubar.arrow.up.rectangle"), 0xe069},    // web_asset
        {QStringLiteral("speaker.wave.2.fill"), 0xe050},           // volume_up
        {QStringLiteral("checkmark"), 0xe5ca},                     // check
        {QStringLiteral("xmark.circle.fill"), 0xe5c9},             // cancel
        {QStringLiteral("keyboard"), 0xe312},                      // keyboard
        {QStringLiteral("pause.circle.fill"), 0xe035},             // pause_circle_filled
        {QStringLiteral("text.alignleft"), 0xe236},                // format_align_left
        {QStringLiteral("briefcase.fill"), 0xe8f9},                // work
        {QStringLiteral("face.smiling.fill"), 0xe7f2},             // mood
    };
    // Returned by reference, so every caller reads the same map and none copies it.
    return map;
}
}  // namespace

std::optional<char32_t> Symbols::codePoint(const QString& name)
{
    // Uses a single constFind and compares it with constEnd, so the name is looked up only once. A
    // name that is not in the table yields nullopt rather than a default code point.
    const auto it = table().constFind(name);
    if (it == table().constEnd())
        return std::nullopt;
    return *it;
}

QString Symbols::glyph(const QString& name)
{
    // The fallback dereferences the text.cursor lookup without checking it, so that entry must
    // stay in the table. Without it, every unknown name would be undefined behaviour. Example:
    // glyph("nosuch") finds nothing and returns the same string as glyph("text.cursor").
    const char32_t cp = codePoint(name).value_or(*codePoint(QStringLiteral("text.cursor")));
    // fromUcs4 with a length of one turns the code point into a QString. Every code point in the
    // table lies below 0x10000, so each result is a single UTF-16 unit.
    return QString::fromUcs4(&cp, 1);
}

QStringList Symbols::names()
{
    // QHash iterates in no fixed order, so the keys are sorted to give callers and tests a stable
    // list. Names that share a code point each appear once.
    QStringList all = table().keys();
    all.sort();
    return all;
}
