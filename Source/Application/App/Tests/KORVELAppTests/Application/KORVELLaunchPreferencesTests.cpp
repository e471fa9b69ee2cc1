/*
 * Checks how the launch destination is read from stored text and written back, using a defaults
 * double that counts writes. Reading leaves valid or absent text alone and repairs the rest;
 * setting writes even an unchanged value, but tells observers only when the value differs.
 */
#include <gtest/gtest.h>

#include "Application/KORVELLaunchPreferences.h"
#include "Support/WorkspaceDoubles.h"

namespace korvel {

TEST(KORVELLaunchPreferences, ReadsTheStoredDestinationAndRewritesOnlyWhatItCannotRead) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        KORVELLaunchDestination expected;
        int writes;
        std::optional<std::string> after;
    };
    // Matching is case-sensitive: "Companion" can't be read, falls back to sessionWindow and is
    // overwritten once. Absent text gives the same destination but stays absent.
    const std::vector<Case> cases{
        {"nothing stored", std::nullopt, KORVELLaunchDestination::sessionWindow, 0, std::nullopt},
        {"companion", "companion", KORVELLaunchDestination::companion, 0, "companion"},
        {"sessionWindow", "sessionWindow", KORVELLaunchDestination::sessionWindow, 0, "sessionWindow"},
        {"wrong case", "Companion", KORVELLaunchDestination::sessionWindow, 1, "sessionWindow"},
        {"unknown", "dock", KORVELLaunchDestination::sessionWindow, 1, "sessionWindow"},
    };
    for (const auto& c : cases) {
        auto defaults = std::make_shared<test::CountingDefaults>();
        // Seeded straight into the map, so the setup does not count as a write.
        if (c.stored) defaults->texts[std::string(KORVELLaunchPreferences::destinationKey)] = *c.stored;
        KORVELLaunchPreferences preferences(defaults);
        EXPECT_EQ(preferences.destination(), c.expected) << c.name;
        EXPECT_EQ(defaults->writes, c.writes) << c.name;
        EXPECT_EQ(defaults->text(KORVELLaunchPreferences::destinationKey), c.after) << c.name;
    }
}

TEST(KORVELLaunchPreferences, EveryAssignmentWritesButOnlyAChangeNotifies) {
    auto defaults = std::make_shared<test::CountingDefaults>();
    KORVELLaunchPreferences preferences(defaults);
    int notified = 0;
    auto subscription = preferences.changes().observe([&] { ++notified; });
    // sessionWindow is already in effect although nothing is stored, so this first assignment
    // writes the text and brings the count to 1 without notifying anyone.
    preferences.setDestination(KORVELLaunchDestination::sessionWindow);
    EXPECT_EQ(defaults->writes, 1);
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(defaults->text(KORVELLaunchPreferences::destinationKey), "sessionWindow");
    preferences.setDestination(KORVELLaunchDestination::companion);
    EXPECT_EQ(defaults->writes, 2);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(defaults->text(KORVELLaunchPreferences::destinationKey), "companion");
    preferences.setDestination(KORVELLaunchDestination::companion);
    EXPECT_EQ(defaults->writes, 3);
    EXPECT_EQ(notified, 1);
}

}  // namespace korvel
