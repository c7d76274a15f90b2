// Which reserved analyzer locales to give up, and the remembered order of reservations.
#include "SpeechTestSupport.h"
#include "speech/LocaleReservations.h"

#include <gtest/gtest.h>

using SpeechTestSupport::strings;

namespace {

// Reserved names arrive with underscores and come back with hyphens; reserved locales missing from
// the remembered order lead, then the remembered ones in their order, so {"fr-FR","en-US"} with
// en_US, fr_FR, de_DE reserved gives de-DE, fr-FR, en-US.
TEST(LocaleReservations, SequencePutsUnrememberedReservationsFirst)
{
    EXPECT_EQ(LocaleReservations::sequence(strings({"fr-FR", "en-US"}), strings({"en_US", "fr_FR", "de_DE"})),
              strings({"de-DE", "fr-FR", "en-US"}));
    // Remembered entries that are no longer reserved drop out.
    EXPECT_EQ(LocaleReservations::sequence(strings({"it-IT", "en-US"}), strings({"en_US"})), strings({"en-US"}));
    // With nothing remembered, the reserved list keeps its own order.
    EXPECT_EQ(LocaleReservations::sequence({}, strings({"en_US", "fr_FR"})), strings({"en-US", "fr-FR"}));
}

// In the worked example two locales are reserved at a maximum of two, so adding de_DE needs one to
// go; en_US is kept, leaving fr-FR. Eviction runs from the front of the sequence, so
// never-remembered locales go first, and with three reserved at a maximum of two, two must go to
// make room.
TEST(LocaleReservations, Evictions)
{
    const struct {
        const char* name;
        QStringList order;
        QStringList reserved;
        QString wanted;
        QStringList keep;
        int maximum;
        QStringList expected;
    } cases[] = {
        {"worked example", strings({"fr-FR", "en-US"}), strings({"en_US", "fr_FR"}), QStringLiteral("de_DE"),
         strings({"en_US"}), 2, strings({"fr-FR"})},
        {"already reserved, other spelling", strings({}), strings({"en_US", "fr_FR"}), QStringLiteral("fr-FR"), {}, 2, {}},
        {"room left", strings({}), strings({"en_US"}), QStringLiteral("de_DE"), {}, 2, {}},
        {"everything protected", strings({}), strings({"en_US"}), QStringLiteral("de_DE"), strings({"en-US"}), 1, {}},
        {"least recent first", strings({"en-US", "fr-FR"}), strings({"fr_FR", "en_US"}), QStringLiteral("de_DE"), {}, 2,
         strings({"en-US"})},
        {"never remembered is oldest", strings({"fr-FR"}), strings({"fr_FR", "it_IT"}), QStringLiteral("de_DE"), {}, 2,
         strings({"it-IT"})},
        {"over the limit frees down to it", strings({}), strings({"a_A", "b_B", "c_C"}), QStringLiteral("d_D"), {}, 2,
         strings({"a-A", "b-B"})},
        {"too few unprotected", strings({}), strings({"a_A", "b_B"}), QStringLiteral("d_D"), strings({"a_A"}), 1,
         strings({"b-B"})},
    };
    // The case name is streamed into each failure message so a broken row can be found.
    for (const auto& c : cases)
        EXPECT_EQ(LocaleReservations::evictions(c.order, c.reserved, c.wanted, c.keep, c.maximum), c.expected)
            << c.name;
}

// Remembered entries no longer reserved are dropped, unremembered reserved ones keep their list
// order, and the wanted locale moves to the end without being repeated.
TEST(LocaleReservations, UpdatedOrderPutsTheWantedLocaleLast)
{
    EXPECT_EQ(LocaleReservations::updatedOrder(strings({"fr-FR", "en-US"}), strings({"en_US", "de_DE"}), QStringLiteral("de_DE")),
              strings({"en-US", "de-DE"}));
    EXPECT_EQ(LocaleReservations::updatedOrder({}, strings({"en_US", "fr_FR"}), QStringLiteral("de_DE")),
              strings({"en-US", "fr-FR", "de-DE"}));
    // A wanted locale already remembered is moved to the end rather than listed twice.
    EXPECT_EQ(LocaleReservations::updatedOrder(strings({"de-DE", "en-US"}), strings({"en_US", "de_DE"}), QStringLiteral("de_DE")),
              strings({"en-US", "de-DE"}));
}

}  // namespace
