/*
 * Checks how the library builds its state from the disk, the stored defaults and the catalogue,
 * and how later writes to its fields are announced. The tests put files, journals, queue items or
 * default keys in place first and then call make(), because what they check is read while the
 * library is being built. Library properties are read inside onMain. What was stored is read back
 * through reopenedDefaults() or from the file, so a value held in memory alone would not pass.
 * Another make() in the same test stands for a relaunch over what the previous library left
 * behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELCore/Stores/ManagedModelLifecycle.h"
#include "KORVELCore/Stores/ModelAcknowledgement.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELTestSupport/ScopedEnvironment.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "LocalModels/CuratedLocalModelLibrary.h"
#include "LocalModels/ManagedModelDownloadJournal.h"
#include "LocalModels/ManagedModelDownloadQueueStore.h"
#include "LocalModels/ModelTermsAcknowledgement.h"
#include "Support/Driving.h"
#include "Support/CuratedLibraryFixture.h"
#include "Support/ManagedModelFixture.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Library = CuratedLocalModelLibrary;
using JobState = ManagedModelDownloadJobState;

using CuratedLocalModelLibraryTests = test::CuratedLibraryFixture;
using test::FakeNetworkPathMonitor;

TEST_F(CuratedLocalModelLibraryTests, ARootOverrideWithoutDefaultsReadsAndWritesNoKeyAndWatchesNothing) {
    const fs::path config = folder / "config";
    // The variable names a folder that does not exist yet and is set before make(). A library that
    // fell back to a preferences file in the user's configuration folder and wrote it would create
    // that folder, and the exists check below would fail.
    const test::ScopedEnvironment xdg("XDG_CONFIG_HOME", config.c_str());
    auto& lib = make(options(false));
    onMain([&] {
        EXPECT_FALSE(fs::exists(config));
        EXPECT_EQ(lib.defaults(), nullptr);
        EXPECT_FALSE(lib.usesPersistentSelection());
        // Without a store, resuming and caching are both on, while the roles and the disabled set
        // are empty.
        EXPECT_TRUE(lib.automaticallyResumesInterruptedDownloads());
        EXPECT_TRUE(lib.automaticModelCaching());
        EXPECT_EQ(lib.selectedModelID(), std::nullopt);
        EXPECT_EQ(lib.preferredSessionModelID(), std::nullopt);
        EXPECT_EQ(lib.protectedFallbackModelID(), std::nullopt);
        EXPECT_TRUE(lib.disabledModelIDs().empty());
        EXPECT_EQ(lib.networkPathMonitor(), nullptr);
        EXPECT_EQ(lib.applicationVersion(), "2.0");
        EXPECT_EQ(lib.applicationBuild(), "7");
        EXPECT_EQ(lib.root(), root);
        ASSERT_TRUE(lib.catalogue());
        // A model has an entry here even when nothing of it is on disk, so a catalogue model can
        // be looked up without a check for absence.
        EXPECT_EQ(lib.states().size(), models.size());
    });
    // The null monitor above could also mean that one was made and then discarded. The count rules
    // that out.
    EXPECT_EQ(monitorsMade, 0);

    // Version texts fall back when the bundle has none.
    auto o = options(false);
    // The version and the build fall back separately, to "0.1.0" and "1", so both are cleared
    // here.
    o.bundle->version.reset();
    o.bundle->build.reset();
    auto& bare = make(std::move(o));
    onMain([&] {
        EXPECT_EQ(bare.applicationVersion(), "0.1.0");
        EXPECT_EQ(bare.applicationBuild(), "1");
    });
}

// With no caching key stored, the preference is derived from the per-model legacy keys: on when
// there are none, otherwise on if at least one is true. So CM-a false with CM-c false gives false,
// and CM-a false with CM-b true gives true. The result is stored under the new key and the legacy
// keys are removed.
TEST_F(CuratedLocalModelLibraryTests, MigratesTheCachingPreferenceFromTheLegacyKeysOnce) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, bool>> legacy;
        bool expected;
    };
    for (const Case& c : {Case{"no keys", {}, true}, Case{"all false", {{"CM-a", false}, {"CM-c", false}}, false},
                          Case{"one true", {{"CM-a", false}, {"CM-b", true}}, true}}) {
        SCOPED_TRACE(c.name);
        // The file goes first and the store is reopened after it, so that a case does not find the
        // key written by the case before. Otherwise "all false" would read the true stored by "no
        // keys" and never migrate.
        fs::remove(folder / "defaults.json");
        defaults = reopenedDefaults();
        for (const auto& [id, value] : c.legacy) defaults->setBoolean(std::string(Library::legacyKeepInMemoryPrefix) + id, value);
        auto& lib = make();
        onMain([&] { EXPECT_EQ(lib.automaticModelCaching(), c.expected); });
        const auto stored = reopenedDefaults();
        EXPECT_EQ(stored->boolean(Library::automaticModelCachingKey), c.expected);
        // rawValue sees a value of whatever type, so nullopt means the key is really gone. The
        // loop covers catalogue models that had no legacy key as well.
        for (const CuratedModel& m : models) EXPECT_EQ(stored->rawValue(std::string(Library::legacyKeepInMemoryPrefix) + m.id), std::nullopt);
    }
    // With the key present the legacy keys are no longer consulted, only removed.
    defaults->setBoolean(Library::automaticModelCachingKey, false);
    // The two keys disagree on purpose. A second migration would turn this true into the
    // preference, so reading false shows that the stored key won.
    defaults->setBoolean(std::string(Library::legacyKeepInMemoryPrefix) + "CM-a", true);
    auto& lib = make();
    onMain([&] { EXPECT_FALSE(lib.automaticModelCaching()); });
    EXPECT_EQ(defaults->rawValue(std::string(Library::legacyKeepInMemoryPrefix) + "CM-a"), std::nullopt);
}

TEST_F(CuratedLocalModelLibraryTests, AnInvalidCatalogueDisablesInstallationAndLeavesTheQueueFileAlone) {
    ManagedModelDownloadQueueStore::save({queueItem("CM-a", "00000000-0000-4000-8000-000000000001")}, root);
    // The restore test below shows a library rewriting the queue file at launch. Comparing the
    // whole text catches such a rewrite here, where an empty queue in memory would otherwise wipe
    // the saved download.
    const std::string queueFile = test::readFile(root / ".download-queue.json");
    // One bad digest in one file of one model is enough to reject the whole catalogue, which is
    // why the states below are empty for the other models too. It has to be set before make()
    // hands the models over.
    models[0].files[0].sha256 = "not a digest";
    auto& lib = make();
    onMain([&] {
        EXPECT_EQ(lib.errorMessage(), "The curated model catalogue is missing or invalid. Installation is disabled.");
        EXPECT_FALSE(lib.catalogue());
        EXPECT_TRUE(lib.states().empty());
        EXPECT_TRUE(lib.downloadQueue().empty());
        EXPECT_TRUE(lib.installedModels().empty());
    });
    EXPECT_EQ(test::readFile(root / ".download-queue.json"), queueFile);

    auto missing = options();
    // Here there is no catalogue data at all, as opposed to data that fails validation.
    missing.bundle->catalogueData.reset();
    auto& none = make(std::move(missing));
    onMain([&] { EXPECT_EQ(none.errorMessage(), Library::catalogueUnavailableMessage); });
}

TEST_F(CuratedLocalModelLibraryTests, DerivesEveryModelsStateFromTheDisk) {
    // CM-a: 50 of its 400 bytes staged, journal still "downloading".
    test::writeSizedFile(test::stagingFolder(model("CM-a"), root) / "a.bin", 50);
    // The journal says what the job was doing and the staged bytes say how far it got. The two are
    // combined into one state.
    journal("CM-a", JobState::downloading);
    journal("CM-b", JobState::retryScheduled);
    journal("CM-c", JobState::pausedByUser);
    journal("CM-d", JobState::needsAttention);
    test::writeSizedFile(test::stagingFolder(model("CM-e"), root) / "sub/c.bin", 100);  // staged, no journal
    installOnDisk("CM-g");
    const Date later = test::fixtureDate("2025-06-02T00:00:00Z");
    auto& lib = make();
    onMain([&] {
        const auto& states = lib.states();
        // The fraction is staged bytes over total bytes, 50 / 400 = 0.125. A job recorded as
        // downloading comes back as waiting for the network, not as downloading.
        EXPECT_EQ(states.at("CM-a"), LocalModelState::waitingForNetwork(0.125));
        // This journal has no retry date, so the fixture's current time is used and the retry is
        // due at once. Nothing is staged, hence the fraction 0.
        EXPECT_EQ(states.at("CM-b"), LocalModelState::retryScheduled(0, clock));
        EXPECT_EQ(states.at("CM-c"), LocalModelState::paused(0));
        // The text is the fallback for a journal that carries no error of its own.
        EXPECT_EQ(states.at("CM-d"), LocalModelState::failed("The interrupted download needs attention."));
        // Staged bytes without a journal count as a paused download, so they are not lost from
        // view. With 100 bytes giving 0.25, the model is 400 bytes long.
        EXPECT_EQ(states.at("CM-e"), LocalModelState::paused(0.25));
        EXPECT_EQ(states.at("CM-f"), LocalModelState::notInstalled());
        EXPECT_EQ(states.at("CM-g"), LocalModelState::installed());
        // Partly staged models stay out of this list, whatever their journal says.
        EXPECT_EQ(lib.installedModels(), std::vector<CuratedModel>{model("CM-g")});
    });

    // A retry date and a last error of the journal are kept.
    journal("CM-b", JobState::retryScheduled, std::nullopt, later);
    journal("CM-d", JobState::needsAttention, "The model server returned an invalid response.");
    // The states are derived at launch, so the rewritten journals need a new library to show.
    auto& again = make();
    onMain([&] {
        EXPECT_EQ(again.states().at("CM-b"), LocalModelState::retryScheduled(0, later));
        EXPECT_EQ(again.states().at("CM-d"), LocalModelState::failed("The model server returned an invalid response."));
    });
}

TEST_F(CuratedLocalModelLibraryTests, RestoresTheQueueKeepingTheFirstItemOfAModelAndSavesIt) {
    acknowledge("CM-a");
    acknowledge("CM-b");
    journal("CM-c", JobState::pausedByUser);  // blocks the queue, so that nothing starts
    const auto first = queueItem("CM-a", "00000000-0000-4000-8000-000000000001");
    const auto second = queueItem("CM-b", "00000000-0000-4000-8000-000000000002");
    // The duplicate for CM-a has an id of its own and sits between the other two. Duplicates are
    // therefore recognised by model and not by item id, and dropping one keeps the order of the
    // rest.
    ManagedModelDownloadQueueStore::save({first, queueItem("CM-a", "00000000-0000-4000-8000-000000000003"), second}, root);
    auto& lib = make();
    onMain([&] { EXPECT_EQ(lib.downloadQueue(), (std::vector<ManagedModelDownloadQueueItem>{first, second})); });
    // The shortened queue is written back as well, so the dropped item cannot return at the next
    // launch.
    EXPECT_EQ(ManagedModelDownloadQueueStore::load(root), (std::vector<ManagedModelDownloadQueueItem>{first, second}));

    // A file of another schema is an empty queue, and the file is rewritten as schema 1.
    test::writeFile(root / ".download-queue.json", R"({"items":[],"schemaVersion":2})");
    auto& other = make();
    onMain([&] { EXPECT_TRUE(other.downloadQueue().empty()); });
    // Both sides are parsed, so key order and spacing in the file do not matter.
    EXPECT_EQ(JSON::parse(test::readFile(root / ".download-queue.json")), JSON::parse(R"({"items":[],"schemaVersion":1})"));
}

// The blocks run in order and build on each other's defaults. The first leaves CM-a selected with
// no Default, the second turns it into the Default, and the third needs that Default to see CM-a
// leave the disabled set.
TEST_F(CuratedLocalModelLibraryTests, ReconcilesTheStoredRolesWithWhatIsInstalled) {
    installOnDisk("CM-a");
    installOnDisk("CM-b");
    installOnDisk("CM-c");
    {
        // A Default that is not installed is dropped; the installed selection then stays
        // selection only, because the check for a missing Default came first.
        defaults->setText(Library::selectedModelKey, "CM-a");
        defaults->setText(Library::preferredSessionModelKey, "CM-f");
        auto& lib = make();
        onMain([&] {
            EXPECT_EQ(lib.selectedModelID(), "CM-a");
            EXPECT_EQ(lib.preferredSessionModelID(), std::nullopt);
        });
        // The key is removed and not stored as an empty text, so the next launch finds no Default
        // at all.
        EXPECT_EQ(reopenedDefaults()->rawValue(Library::preferredSessionModelKey), std::nullopt);
    }
    {
        // An installed selection without a Default becomes the Default; a selection that is not
        // installed is dropped.
        auto& lib = make();
        onMain([&] { EXPECT_EQ(lib.preferredSessionModelID(), "CM-a"); });
        EXPECT_EQ(reopenedDefaults()->text(Library::preferredSessionModelKey), "CM-a");
        // Dropping this selection leaves the Default alone: CM-a is still the Default in the next
        // block.
        defaults->setText(Library::selectedModelKey, "CM-f");
        auto& next = make();
        onMain([&] { EXPECT_EQ(next.selectedModelID(), std::nullopt); });
        EXPECT_EQ(reopenedDefaults()->rawValue(Library::selectedModelKey), std::nullopt);
    }
    {
        // Disabled: the Default, the fallback and models that are not installed leave the set.
        defaults->setText(Library::protectedFallbackModelKey, "CM-b");
        // Traced through: CM-f is not installed, CM-b is the fallback and CM-a is the Default, so
        // only CM-c stays disabled.
        defaults->setTextList(Library::disabledModelsKey, {"CM-f", "CM-c", "CM-b", "CM-a"});
        auto& lib = make();
        onMain([&] {
            EXPECT_EQ(lib.disabledModelIDs(), (std::set<std::string>{"CM-c"}));
            EXPECT_EQ(lib.protectedFallbackModelID(), "CM-b");
        });
        EXPECT_EQ(reopenedDefaults()->textList(Library::disabledModelsKey), (std::vector<std::string>{"CM-c"}));
        EXPECT_EQ(reopenedDefaults()->text(Library::protectedFallbackModelKey), "CM-b");
        defaults->setTextList(Library::disabledModelsKey, {"CM-c", "CM-b"});
        auto& sorted = make();
        // The fallback is usable because launch took CM-b out of the disabled set. Had it stayed
        // there, this lookup would give none.
        onMain([&] { EXPECT_EQ(sorted.explicitFallbackInstalledModel(), model("CM-b")); });
        EXPECT_EQ(reopenedDefaults()->rawValue(Library::disabledModelsKey), R"(["CM-c"])");
    }
    {
        // A fallback that is not installed is dropped; the disabled set is written sorted.
        defaults->setText(Library::protectedFallbackModelKey, "CM-f");
        // CM-b may stay disabled this time, because the fallback is now CM-f, which is dropped,
        // and CM-b no longer holds a role that protects it.
        defaults->setTextList(Library::disabledModelsKey, {"CM-c", "CM-b"});
        auto& lib = make();
        onMain([&] { EXPECT_EQ(lib.protectedFallbackModelID(), std::nullopt); });
        EXPECT_EQ(reopenedDefaults()->rawValue(Library::protectedFallbackModelKey), std::nullopt);
        EXPECT_EQ(reopenedDefaults()->rawValue(Library::disabledModelsKey), R"(["CM-b","CM-c"])");
    }
}

TEST_F(CuratedLocalModelLibraryTests, AKeyOfAnotherTypeCountsAsAbsent) {
    installOnDisk("CM-a");
    // Text is not converted to a boolean. The true read below is the value for an absent key, not
    // a reading of "yes".
    defaults->setText(Library::automaticResumeKey, "yes");
    defaults->setRawValue(Library::disabledModelsKey, R"([1,"a"])");
    defaults->setInteger(Library::selectedModelKey, 5);
    // CM-a is installed, so a reader that unwrapped the list would make it the Default and the
    // check below would fail.
    defaults->setRawValue(Library::preferredSessionModelKey, R"(["CM-a"])");
    // A lenient reader would take this text for false. Treated as absent, it leads to the
    // migration, which finds no legacy keys, gives true and replaces the text with a real boolean.
    defaults->setText(Library::automaticModelCachingKey, "false");
    auto& lib = make();
    onMain([&] {
        EXPECT_TRUE(lib.automaticallyResumesInterruptedDownloads());
        EXPECT_EQ(lib.selectedModelID(), std::nullopt);
        EXPECT_EQ(lib.preferredSessionModelID(), std::nullopt);
        EXPECT_TRUE(lib.disabledModelIDs().empty());
        EXPECT_TRUE(lib.automaticModelCaching());  // migrated: no legacy keys
    });
    EXPECT_EQ(reopenedDefaults()->boolean(Library::automaticModelCachingKey), true);
    // A proper boolean is honoured, which shows that the key is read and that the true above came
    // from its wrong type.
    defaults->setBoolean(Library::automaticResumeKey, false);
    auto& off = make();
    onMain([&] { EXPECT_FALSE(off.automaticallyResumesInterruptedDownloads()); });
}

TEST_F(CuratedLocalModelLibraryTests, TheNetworkPathAndFieldWritesNotifyOnlyWhatChanged) {
    auto o = options();
    // The monitor is made along with the library, so this has to be set before make().
    o.monitorConnectivity = true;
    auto& lib = make(std::move(o));
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->starts, 1);
    std::vector<std::string> heard;
    int changes = 0;
    onMain([&] {
        // Only the didChange phase is recorded, so that one write gives one entry however many
        // phases it passes through.
        auto subscription = lib.registrar()->observe("", [&](std::string_view property, ObservationPhase phase) {
            if (phase == ObservationPhase::didChange) heard.emplace_back(property);
        });
        auto relay = lib.changes().observe([&] { ++changes; });
        // Losing the network changes a single field. The model states must stay equal, or
        // observers of the states would be woken for nothing.
        const auto statesBefore = lib.states();
        monitor->report(false);
        EXPECT_FALSE(lib.networkAvailable());
        EXPECT_EQ(lib.states(), statesBefore);
        EXPECT_EQ(heard, std::vector<std::string>{"networkAvailable"});
        EXPECT_EQ(changes, 1);

        monitor->report(false);  // equal: nobody hears
        // The selection is already empty, so this write changes nothing and is silent, like the
        // repeated report before it.
        lib.setSelectedModelID(std::nullopt);
        EXPECT_EQ(heard.size(), 1u);
        // Two callables cannot be compared, so each write counts as a change, even though both of
        // these return 8.
        lib.setLocalMemoryBudgetGiBProvider([] { return std::int64_t{8}; });
        lib.setLocalMemoryBudgetGiBProvider([] { return std::int64_t{8}; });
        EXPECT_EQ(heard, (std::vector<std::string>{"networkAvailable", "localMemoryBudgetGiBProvider", "localMemoryBudgetGiBProvider"}));
        EXPECT_EQ(lib.localMemoryBudgetGiBProvider()(), 8);

        // Task handles compare by identity.
        LocalModelLibraryTask task(main, [] () -> Task<void> { co_return; }());
        // The first write is heard, the repeat of the same handle is not, and a new handle around
        // an identical coroutine is heard again. That makes two.
        lib.setInstallTask(task);
        lib.setInstallTask(task);
        lib.setInstallTask(LocalModelLibraryTask(main, [] () -> Task<void> { co_return; }()));
        EXPECT_EQ(std::count(heard.begin(), heard.end(), "installTask"), 2);
        EXPECT_FALSE(lib.isLibraryMaintenanceInProgress());
        // The maintenance flag follows from holding a lease and has no setter in use here.
        lib.setArchiveMaintenanceLease(UUID::random());
        EXPECT_TRUE(lib.isLibraryMaintenanceInProgress());
        monitor->report(true);
        EXPECT_TRUE(lib.networkAvailable());
    });
}

TEST_F(CuratedLocalModelLibraryTests, DerivedLookupsFollowTheStatesAndRoles) {
    installOnDisk("CM-a");
    installOnDisk("CM-c");
    // Disabling does not uninstall: CM-c stays among the installed models and is missing only from
    // the enabled ones.
    defaults->setTextList(Library::disabledModelsKey, {"CM-c"});
    auto& lib = make();
    onMain([&] {
        EXPECT_EQ(lib.installedModels(), (std::vector<CuratedModel>{model("CM-a"), model("CM-c")}));
        EXPECT_EQ(lib.enabledInstalledModels(), std::vector<CuratedModel>{model("CM-a")});
        EXPECT_EQ(lib.activeDownloadModel(), std::nullopt);
        // The id is resolved through the catalogue, so CM-b is found although it is not installed.
        // An id the catalogue lacks, such as CM-x, gives none and no error.
        lib.setActiveInstallationModelID("CM-b");
        EXPECT_EQ(lib.activeDownloadModel(), model("CM-b"));
        lib.setActiveInstallationModelID("CM-x");
        EXPECT_EQ(lib.activeDownloadModel(), std::nullopt);
        // A designated fallback that is disabled yields none.
        lib.setProtectedFallbackModelID("CM-c");
        // Launch takes a stored fallback out of the disabled set, but this setter does not, so
        // CM-c is still disabled here.
        EXPECT_EQ(lib.explicitFallbackInstalledModel(), std::nullopt);
        lib.setProtectedFallbackModelID("CM-a");
        EXPECT_EQ(lib.explicitFallbackInstalledModel(), model("CM-a"));
        EXPECT_TRUE(lib.isInstalled("CM-a"));
        // An unknown id answers false, so callers need not check it against the catalogue first.
        EXPECT_FALSE(lib.isInstalled("CM-x"));
    });
}

}  // namespace
}  // namespace korvel
