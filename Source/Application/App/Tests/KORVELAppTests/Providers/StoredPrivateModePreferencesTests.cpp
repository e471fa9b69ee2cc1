/*
 * Checks the private mode switch, whose live state is in a privacy gate and whose saved copy is in
 * a JSON defaults file. A preferences object takes its first value from the gate; setting it
 * switches the gate, writes the file and tells observers, and a repeated value does none of the
 * telling. Failure to write the file must not stop the switch. The last test checks when two
 * requests for a preferences object give the same one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "Application/Workspace/WorkspaceModelDefaults.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Providers/StoredPrivateModePreferences.h"

namespace korvel {
namespace {

TEST(StoredPrivateModePreferencesTests, StartsFromTheGateAndSwitchesItBeforeAnyoneHears) {
    test::TemporaryFolder folder;
    auto defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    auto gate = std::make_shared<ProviderPrivacyGate>(true);
    StoredPrivateModePreferences preferences(gate, defaults);
    EXPECT_TRUE(preferences.isEnabled());

    // The gate is switched behind the first object's back, so the next one can only have its value
    // from the gate: no defaults file has been written by a setter yet.
    gate->setEnabled(false);
    StoredPrivateModePreferences fresh(gate, defaults);
    EXPECT_FALSE(fresh.isEnabled());

    std::vector<bool> gateSeenByObserver;
    auto subscription = fresh.registrar().observe("isEnabled", [&](std::string_view, ObservationPhase phase) {
        // The gate's state is recorded during the notification itself, which proves that it was
        // switched before observers were called.
        if (phase == ObservationPhase::didChange) gateSeenByObserver.push_back(gate->state().enabled);
    });
    int changes = 0;
    auto notified = fresh.changes().observe([&] { ++changes; });

    fresh.setEnabled(true);
    fresh.setEnabled(true);  // no change: nobody hears
    EXPECT_TRUE(fresh.isEnabled());
    EXPECT_EQ(gateSeenByObserver, std::vector<bool>{true});
    EXPECT_EQ(changes, 1);
    // A second defaults object opened on the same path reads what reached the disk, not what the
    // first one holds in memory.
    EXPECT_EQ(JSONFileUserDefaults(folder / "defaults.json").rawValue(ProviderPrivacyGate::enabledKey), "true");

    fresh.setEnabled(false);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(JSONFileUserDefaults(folder / "defaults.json").rawValue(ProviderPrivacyGate::enabledKey), "false");
    // The epoch counts real switches: off directly on the gate, then on, then off. The repeated
    // `setEnabled(true)` adds nothing.
    EXPECT_EQ(gate->state().epoch, 3u);
}

TEST(StoredPrivateModePreferencesTests, AnUnwritableConfigFolderStillSwitches) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes through folder modes";
    test::TemporaryFolder folder;
    const auto config = folder / "config";
    std::filesystem::create_directories(config);
    auto defaults = std::make_shared<JSONFileUserDefaults>(config / "defaults.json");
    ::chmod(config.c_str(), 0500);
    auto gate = std::make_shared<ProviderPrivacyGate>(false);
    StoredPrivateModePreferences preferences(gate, defaults);
    // Mode 0500 allows reading and searching the folder but not creating a file in it, so the save
    // fails and the setter must keep that to itself.
    EXPECT_NO_THROW(preferences.setEnabled(true));
    ::chmod(config.c_str(), 0700);
    EXPECT_TRUE(preferences.isEnabled());
    EXPECT_TRUE(gate->state().enabled);
    EXPECT_FALSE(std::filesystem::exists(config / "defaults.json"));
}

TEST(StoredPrivateModePreferencesTests, AFileInPlaceOfTheConfigFolderStillSwitches) {
    test::TemporaryFolder folder;
    // A regular file as the parent makes the path unusable for root as well, so this test needs no
    // skip.
    test::writeFile(folder / "config", "not a folder");
    auto defaults = std::make_shared<JSONFileUserDefaults>(folder / "config" / "defaults.json");
    auto gate = std::make_shared<ProviderPrivacyGate>(false);
    StoredPrivateModePreferences preferences(gate, defaults);
    EXPECT_NO_THROW(preferences.setEnabled(true));
    EXPECT_TRUE(preferences.isEnabled());
    EXPECT_TRUE(gate->state().enabled);
}

TEST(StoredPrivateModePreferencesTests, TheSharedGateHasOnePreferenceAndOtherGatesFreshOnes) {
    test::TemporaryFolder folder;
    auto defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    const auto shared = ProviderPrivacyGate::shared();
    // Both pairs of calls pass the same defaults, so the gate alone decides whether the object is
    // reused.
    EXPECT_EQ(WorkspaceModelDefaults::privateModePreferences(shared, defaults), WorkspaceModelDefaults::privateModePreferences(shared, defaults));
    auto gate = std::make_shared<ProviderPrivacyGate>(false);
    EXPECT_NE(WorkspaceModelDefaults::privateModePreferences(gate, defaults), WorkspaceModelDefaults::privateModePreferences(gate, defaults));
}

}  // namespace
}  // namespace korvel
