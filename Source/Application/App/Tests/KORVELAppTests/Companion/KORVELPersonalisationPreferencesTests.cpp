/*
 * Checks how the user's name is cleaned, stored and announced. setFriendlyName() reduces the text
 * to a draft, which friendlyName() returns and the defaults hold, while storedName() gives the
 * stored text untouched. Each test has its own temporary folder and defaults file, and the tests
 * that count writes use a recording variant. Objects sharing one defaults instance also hear each
 * other's writes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Companion/KORVELPersonalisationPreferences.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/RecordingUserDefaults.h"

namespace korvel {
namespace {

using test::repeated;

constexpr std::string_view nameKey = KORVELPersonalisationPreferences::userFriendlyNameKey;

TEST(KORVELPersonalisationPreferencesTests, AWriteStoresTheDraftOfTheName) {
    struct Case {
        std::string written;
        std::string stored;
    };
    // A tab or newline becomes one space, but spaces are neither merged nor trimmed at the ends.
    // Two limits apply, 80 characters and 320 bytes: at 8 bytes per thumb the second allows 320 /
    // 8 = 40. The empty name must stay last, because the raw value checked after the loop is what
    // the final case left behind.
    const Case cases[] = {
        {"a\tb", "a b"},
        {"a  b", "a  b"},
        {" Ada\n", " Ada "},
        {repeated("a", 81), repeated("a", 80)},
        // 4 bytes each: 80 of them are exactly 320 bytes.
        {repeated("\U0001F600", 90), repeated("\U0001F600", 80)},
        // 8 bytes each (a thumb with a skin tone): the byte limit cuts first.
        {repeated("\U0001F44D\U0001F3FD", 50), repeated("\U0001F44D\U0001F3FD", 40)},
        {"", ""},
    };
    test::TemporaryFolder folder;
    const auto defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    KORVELPersonalisationPreferences preferences(defaults);
    for (const Case& c : cases) {
        preferences.setFriendlyName(c.written);
        EXPECT_EQ(preferences.friendlyName(), c.stored) << c.written;
        EXPECT_EQ(defaults->text(nameKey), c.stored) << c.written;
    }
    // The empty name is stored, not removed.
    EXPECT_EQ(defaults->rawValue(nameKey), "\"\"");
    // A later start reads what was written.
    preferences.setFriendlyName("Ada  L.");
    EXPECT_EQ(KORVELPersonalisationPreferences(defaults).friendlyName(), "Ada  L.");
}

TEST(KORVELPersonalisationPreferencesTests, EveryWriteIsStoredButOnlyAChangeIsHeard) {
    test::TemporaryFolder folder;
    const auto defaults = std::make_shared<test::RecordingUserDefaults>(folder / "defaults.json");
    KORVELPersonalisationPreferences preferences(defaults);
    EXPECT_EQ(preferences.friendlyName(), "");
    // Tells a name never written from an empty one, which friendlyName() alone cannot do.
    EXPECT_EQ(preferences.storedName(), std::nullopt);
    int heard = 0;
    const auto listening = preferences.changes().observe([&] { ++heard; });
    preferences.setFriendlyName("Ada");
    preferences.setFriendlyName("Ada");
    // Equal once drafted.
    preferences.setFriendlyName("A\u200Bda");
    // Three writes reach the defaults although the value changes once: the third text loses its
    // zero-width space and becomes "Ada" again.
    EXPECT_EQ(defaults->writes, std::vector<std::string>(3, std::string(nameKey)));
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(preferences.storedName(), "Ada");
}

TEST(KORVELPersonalisationPreferencesTests, AStoredNameIsTidiedWhenReadAndRewrittenOnlyByTheNextWrite) {
    test::TemporaryFolder folder;
    const auto defaults = std::make_shared<test::RecordingUserDefaults>(folder / "defaults.json");
    defaults->setText(nameKey, "a\nb");
    // The setup went through the same recorder, so its own write has to be forgotten before
    // checking that reading writes nothing.
    defaults->writes.clear();
    KORVELPersonalisationPreferences preferences(defaults);
    EXPECT_EQ(preferences.friendlyName(), "a b");
    EXPECT_EQ(defaults->writes, std::vector<std::string>{});
    EXPECT_EQ(defaults->text(nameKey), "a\nb");
    // The request path normalises the stored text itself.
    EXPECT_EQ(preferences.storedName(), "a\nb");
}

TEST(KORVELPersonalisationPreferencesTests, HearsAWriteToTheKeyByAnotherObject) {
    test::TemporaryFolder folder;
    const auto defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    KORVELPersonalisationPreferences preferences(defaults);
    std::vector<std::string> heard;
    const auto observing = preferences.registrar().observe("friendlyName", [&](std::string_view, ObservationPhase phase) {
        // The callback is told the phase, and the name is read only after the change, so each
        // change adds one entry.
        if (phase == ObservationPhase::didChange) heard.push_back(preferences.friendlyName());
    });
    KORVELPersonalisationPreferences(defaults).setFriendlyName("Bo\tBo");
    defaults->setText(nameKey, "Cy\u0007");
    defaults->remove(nameKey);
    EXPECT_EQ(heard, (std::vector<std::string>{"Bo Bo", "Cy", ""}));
}

}  // namespace
}  // namespace korvel
