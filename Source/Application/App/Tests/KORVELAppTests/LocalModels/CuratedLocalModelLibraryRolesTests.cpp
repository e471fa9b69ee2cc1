/*
 * Checks which installed model a library uses as Default, Fallback or selection, and how
 * disabling, restoring and removing models change those roles. Tests first shape the catalogue in
 * the fixture's model list, put models on disk and write preferences, and only then make the
 * library. Calls run as jobs on the main executor, and preferences are reopened from disk to
 * confirm what was stored. Removal is asynchronous, so its tests use file managers that stop it
 * midway, once to probe a second removal and once to kill the process.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/FileManager.h"
#include "LocalModels/LocalModelLibraryError.h"
#include "Support/CuratedLibraryFixture.h"
#include "Support/WorkspaceDoubles.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::Library;
using Error = LocalModelLibraryError;
using Modality = KORVELModelInputModality;
constexpr std::uint64_t GiB = 1073741824ULL;

// Gives the library error that the work threw, or nothing when it was accepted. Other exception
// types pass through and fail the test, so an unexpected error is not mistaken for a refusal.
template <class F>
std::optional<Error> refusal(F&& work) {
    try {
        work();
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

// Helpers that edit the catalogue and run removals. Unlike installation on disk, no terms are
// acknowledged by default, so a test that needs them says so itself.
class CuratedLocalModelLibraryRolesTests : public test::CuratedLibraryFixture {
protected:
    // CM-a..CM-g as in the fixture; `profile` gives one with this many GiB.
    void profile(const std::string& id, std::uint64_t gib, bool protects = false, CuratedModel::Role role = CuratedModel::Role::general) {
        // Changes the fixture's list, so it has to run before make(). An id that is not in the
        // list changes nothing and gives no warning.
        for (CuratedModel& m : models) {
            if (m.id != id) continue;
            m.runtimeProfile = CuratedModelRuntimeProfile{};
            // A profile of 4 stores 4 * 1073741824 = 4294967296 bytes. This figure decides which
            // model counts as the smallest.
            m.runtimeProfile->requiredBytes = gib * GiB;
            m.runtimeProfile->evidenceID = "measured-" + id;
            m.runtimeProfile->protectsFallback = protects;
            m.role = role;
        }
    }
    // Like profile(), this affects only libraries made afterwards.
    void modalities(const std::string& id, std::vector<Modality> list) {
        for (CuratedModel& m : models) {
            if (m.id == id) m.inputModalities = std::move(list);
        }
    }
    std::vector<std::string> ids(const std::vector<CuratedModel>& list) const {
        // Keeps the order of the list, so comparisons also check the order in which the library
        // offers the models.
        std::vector<std::string> out;
        for (const auto& m : list) out.push_back(m.id);
        return out;
    }
    // Reduces a model to its id so that a result compares directly with a literal or with nullopt.
    static std::optional<std::string> idOf(const std::optional<CuratedModel>& m) { return m ? std::optional<std::string>(m->id) : std::nullopt; }

    template <class T>
    T await(Task<T> task) {
        // Starts the task on main and drives main until it has a result or has thrown. It must be
        // called from outside onMain, as it does the driving itself.
        return test::driveUntilDecided(main, start(main, std::move(task)), std::chrono::seconds(10));
    }
    // The asynchronous counterpart of refusal(), applied to the fixture's current library. The
    // number of removed bytes is dropped, since only the refusal matters here.
    std::optional<Error> removalRefusal(const std::string& id, bool protects) {
        try {
            (void)await(library->removeManaged(model(id), protects));
        } catch (const Error& error) {
            return error;
        }
        return std::nullopt;
    }
};

TEST_F(CuratedLocalModelLibraryRolesTests, WithoutACatalogueEveryListIsEmptyAndEveryModelNone) {
    // One malformed checksum makes the whole catalogue unusable, not just the first model, so the
    // questions below have to be answered without any models.
    models[0].files[0].sha256 = "bad";
    auto& lib = make();
    onMain([&] {
        EXPECT_TRUE(lib.installedModels().empty());
        EXPECT_TRUE(lib.enabledInstalledModels().empty());
        EXPECT_TRUE(lib.selectableFallbackModels().empty());
        EXPECT_EQ(lib.selectedModel(), std::nullopt);
        EXPECT_EQ(lib.activeDownloadModel(), std::nullopt);
        EXPECT_EQ(lib.preferredInstalledSessionModel(), std::nullopt);
        EXPECT_EQ(lib.smallestEnabledInstalledModel(), std::nullopt);
        EXPECT_EQ(lib.resolvedFallbackInstalledModel(std::nullopt, {}), std::nullopt);
        EXPECT_EQ(lib.protectedFallbackInstalledModel(), std::nullopt);
    });
}

TEST_F(CuratedLocalModelLibraryRolesTests, TheSmallestAndTheResolvedFallback) {
    // CM-b and CM-c tie at 4 GiB, which shows that the catalogue order decides between equals.
    // Only CM-c also accepts images, so a required modality can change the answer.
    profile("CM-a", 8);
    profile("CM-b", 4);
    profile("CM-c", 4);
    modalities("CM-c", {Modality::text, Modality::image});
    for (const char* id : {"CM-a", "CM-b", "CM-c", "CM-d"}) installOnDisk(id);  // CM-d: no profile
    auto& lib = make();
    onMain([&] {
        EXPECT_EQ(idOf(lib.smallestEnabledInstalledModel()), "CM-b");
        EXPECT_EQ(idOf(lib.resolvedFallbackInstalledModel(std::nullopt, {})), "CM-b");
        // Excluding the smallest gives the next that qualifies; a model without a profile never does.
        EXPECT_EQ(idOf(lib.resolvedFallbackInstalledModel("CM-b", {})), "CM-c");
        // No model here takes audio, and the library gives none instead of the nearest match.
        EXPECT_EQ(idOf(lib.resolvedFallbackInstalledModel("CM-b", {Modality::audio})), std::nullopt);
        EXPECT_EQ(idOf(lib.resolvedFallbackInstalledModel(std::nullopt, {Modality::image})), "CM-c");
        // An explicit fallback that lacks the modality gives none, even though CM-c has it.
        lib.setProtectedFallbackModelID("CM-a");
        EXPECT_EQ(idOf(lib.resolvedFallbackInstalledModel(std::nullopt, {Modality::image})), std::nullopt);
        // Excluding the explicit choice does not bring back the automatic one: the answer is none,
        // although CM-b and CM-c would qualify.
        EXPECT_EQ(idOf(lib.resolvedFallbackInstalledModel("CM-a", {})), std::nullopt);
        // An explicit fallback wins over size, so the 8 GiB CM-a is used and not the 4 GiB CM-b.
        EXPECT_EQ(idOf(lib.resolvedFallbackInstalledModel(std::nullopt, {})), "CM-a");
    });

    // Without any profile the first model is the smallest.
    for (CuratedModel& m : models) m.runtimeProfile.reset();
    auto& bare = make();
    onMain([&] {
        EXPECT_EQ(idOf(bare.smallestEnabledInstalledModel()), "CM-a");
        // The smallest model can do without a profile by taking the first, but a fallback cannot,
        // so here the two answers differ.
        EXPECT_EQ(idOf(bare.resolvedFallbackInstalledModel(std::nullopt, {})), std::nullopt);
    });
}

TEST_F(CuratedLocalModelLibraryRolesTests, DisablingRefusesProtectedAndMissingModelsAndKeepsTheKeysRight) {
    // The sizes give the roles: CM-b at 4 GiB is the automatic fallback, CM-a is the stored
    // Default and CM-c is selected. Only CM-c is free to be disabled.
    profile("CM-a", 8);
    profile("CM-b", 4);
    profile("CM-c", 6);
    for (const char* id : {"CM-a", "CM-b", "CM-c"}) installOnDisk(id);
    // Written before the library is made, because it reads its stored choices when it starts.
    defaults->setText(Library::preferredSessionModelKey, "CM-a");
    defaults->setText(Library::selectedModelKey, "CM-c");
    auto& lib = make();
    onMain([&] {
        const auto before = reopenedDefaults()->rawValue(Library::disabledModelsKey);
        // Nobody chose CM-b as a fallback; it is protected just for being the smallest with a
        // profile.
        EXPECT_EQ(refusal([&] { lib.setModelEnabled(false, model("CM-b")); }), Error::protectedModel(ModelManagementProtection::fallback));
        EXPECT_EQ(refusal([&] { lib.setModelEnabled(false, model("CM-a")); })->description(),
                  "Choose another Default model before disabling or removing this model.");
        // Enabling checks for an installed model as well, so an id that is only in the catalogue
        // cannot get into the list.
        EXPECT_EQ(refusal([&] { lib.setModelEnabled(true, model("CM-f")); })->description(),
                  "This exact managed model revision is not installed.");
        EXPECT_TRUE(lib.disabledModelIDs().empty());
        // The refusals above must not have written anything, so the raw stored value is compared
        // and not only the set in memory.
        EXPECT_EQ(reopenedDefaults()->rawValue(Library::disabledModelsKey), before);

        // Disabling the selected model clears the selection and its key.
        lib.setModelEnabled(false, model("CM-c"));
        EXPECT_EQ(lib.disabledModelIDs(), std::set<std::string>{"CM-c"});
        // A disabled model may not stay selected. The key is removed as well, otherwise the
        // selection would return at the next start.
        EXPECT_EQ(lib.selectedModelID(), std::nullopt);
        EXPECT_EQ(reopenedDefaults()->rawValue(Library::selectedModelKey), std::nullopt);
        // select of a disabled model changes nothing; a disabled Default falls through while
        // still protected.
        lib.select(model("CM-c"));
        EXPECT_EQ(lib.selectedModelID(), std::nullopt);
        // This setter skips the protection that setModelEnabled applies, which is how the Default
        // can be disabled here at all.
        lib.setDisabledModelIDs({"CM-a", "CM-c"});
        // With CM-a and CM-c disabled, CM-b is the only installed model left to take over the
        // session.
        EXPECT_EQ(idOf(lib.preferredInstalledSessionModel()), "CM-b");
        EXPECT_EQ(lib.managementProtection(model("CM-a")), ModelManagementProtection::sessionDefault);

        // Enabling one that is not disabled still rewrites the list, sorted.
        defaults->remove(Library::disabledModelsKey);
        lib.setModelEnabled(true, model("CM-b"));
        EXPECT_EQ(reopenedDefaults()->rawValue(Library::disabledModelsKey), R"(["CM-a","CM-c"])");
        lib.clearDisabledModelIDs();
        // An empty list is stored as such; the key itself is not removed.
        EXPECT_EQ(reopenedDefaults()->rawValue(Library::disabledModelsKey), "[]");

        // Caching: an equal value notifies nobody and still writes.
        int heard = 0;
        // Counts only the phase after a change, so one change adds one and not two.
        auto subscription = lib.registrar()->observe("automaticModelCaching", [&](std::string_view, ObservationPhase phase) {
            if (phase == ObservationPhase::didChange) ++heard;
        });
        // The same device as above: with the key gone, its presence afterwards proves that an
        // equal value was written although no observer was told.
        defaults->remove(Library::automaticModelCachingKey);
        lib.setAutomaticModelCaching(lib.automaticModelCaching());
        EXPECT_EQ(heard, 0);
        EXPECT_EQ(reopenedDefaults()->boolean(Library::automaticModelCachingKey), true);
        lib.setAutomaticModelCaching(false);
        EXPECT_EQ(heard, 1);
    });
}

TEST_F(CuratedLocalModelLibraryRolesTests, TheTwoFallbackEntryPointsKeepTheirOwnRules) {
    // All profiles have the same size, so size cannot explain any result. CM-b fails on its role,
    // CM-c on its missing acknowledgement and CM-d on its missing profile, while CM-a meets every
    // condition.
    profile("CM-a", 4, true, CuratedModel::Role::protectedFallback);
    profile("CM-b", 4, false, CuratedModel::Role::general);
    profile("CM-c", 4, true, CuratedModel::Role::protectedFallback);
    for (const char* id : {"CM-a", "CM-b", "CM-c", "CM-d"}) installOnDisk(id);
    acknowledge("CM-a");
    acknowledge("CM-b");
    acknowledge("CM-d");
    auto& lib = make();
    onMain([&] {
        // Designating demands the protected-fallback role. The same CM-b is accepted by
        // selectFallbackModel further down, which is the difference between the two ways in.
        EXPECT_EQ(refusal([&] { lib.designateProtectedFallback(model("CM-b")); })->description(),
                  "Only the installed, validated protected-fallback catalogue model can be designated.");
        EXPECT_EQ(refusal([&] { lib.designateProtectedFallback(model("CM-c")); })->description(),
                  "The applicable model licence acknowledgement could not be verified.");
        // Neither refusal left a half-made choice behind.
        EXPECT_EQ(lib.protectedFallbackModelID(), std::nullopt);
        EXPECT_EQ(refusal([&] { lib.designateProtectedFallback(model("CM-a")); }), std::nullopt);
        EXPECT_EQ(lib.protectedFallbackModelID(), "CM-a");
        EXPECT_EQ(reopenedDefaults()->text(Library::protectedFallbackModelKey), "CM-a");
        EXPECT_EQ(idOf(lib.protectedFallbackInstalledModel()), "CM-a");

        // Selecting a Fallback needs only a profile and an acknowledgement.
        EXPECT_EQ(ids(lib.selectableFallbackModels()), (std::vector<std::string>{"CM-a", "CM-b"}));
        EXPECT_FALSE(lib.selectFallbackModel(model("CM-d")));  // no profile
        EXPECT_FALSE(lib.selectFallbackModel(model("CM-c")));  // no acknowledgement
        EXPECT_TRUE(lib.selectFallbackModel(model("CM-b")));
        // A general explicit fallback is in effect but not a protected one.
        EXPECT_EQ(idOf(lib.explicitFallbackInstalledModel()), "CM-b");
        // The stored choice is the same CM-b in both questions, but this one also asks for the
        // role and therefore gives none.
        EXPECT_EQ(lib.protectedFallbackInstalledModel(), std::nullopt);
        lib.useAutomaticFallbackModel();
        // Automatic is expressed by a missing key, not by a special value.
        EXPECT_EQ(reopenedDefaults()->rawValue(Library::protectedFallbackModelKey), std::nullopt);
        // A protected-fallback model without acknowledgement is no protected fallback either.
        lib.setProtectedFallbackModelID("CM-c");
        // The setter stores CM-c without checking it, so the getter has to test the
        // acknowledgement again on its own.
        EXPECT_EQ(lib.protectedFallbackInstalledModel(), std::nullopt);

        // Defaults: a disabled or uninstalled choice changes nothing.
        lib.setDisabledModelIDs({"CM-d"});
        // CM-d is installed but disabled, and CM-f is not installed. Both are ignored without an
        // error, unlike in setModelEnabled, which throws.
        lib.selectPreferredSessionModel(model("CM-d"));
        lib.selectPreferredSessionModel(model("CM-f"));
        EXPECT_EQ(lib.preferredSessionModelID(), std::nullopt);
        lib.selectPreferredSessionModel(model("CM-b"));
        EXPECT_EQ(reopenedDefaults()->text(Library::preferredSessionModelKey), "CM-b");
    });
}

TEST_F(CuratedLocalModelLibraryRolesTests, TheRoleChoicesAreTheLibrarysOwnThroughItsSeam) {
    profile("CM-a", 8);
    profile("CM-b", 4);
    for (const char* id : {"CM-a", "CM-b"}) installOnDisk(id);
    acknowledge("CM-a");
    auto& lib = make();
    // The calls go through the base class, so the test fails if one of them is not overridden and
    // ends up in the neutral behaviour tested below.
    LocalModelLibrary& seam = lib;
    onMain([&] {
        EXPECT_EQ(idOf(seam.smallestEnabledInstalledModel()), "CM-b");
        seam.selectPreferredSessionModel(model("CM-a"));
        EXPECT_EQ(lib.preferredSessionModelID(), "CM-a");
        seam.clearPreferredSessionModel();
        EXPECT_EQ(reopenedDefaults()->rawValue(Library::preferredSessionModelKey), std::nullopt);
        // CM-b is the smallest model and so the automatic fallback, yet choosing it explicitly
        // still needs the acknowledgement.
        EXPECT_FALSE(seam.selectFallbackModel(model("CM-b")));  // no acknowledgement
        EXPECT_TRUE(seam.selectFallbackModel(model("CM-a")));
        EXPECT_EQ(reopenedDefaults()->text(Library::protectedFallbackModelKey), "CM-a");
        seam.useAutomaticFallbackModel();
        EXPECT_EQ(lib.protectedFallbackModelID(), std::nullopt);
    });

    // A library without roles: no automatic fallback, and a Fallback is never taken.
    test::FakeLocalModels bare;
    LocalModelLibrary& neutral = bare;
    const CuratedModel installed = bare.addInstalled("CM-x", "r1");
    EXPECT_EQ(neutral.smallestEnabledInstalledModel(), std::nullopt);
    EXPECT_FALSE(neutral.selectFallbackModel(installed));
    neutral.selectPreferredSessionModel(installed);
    neutral.clearPreferredSessionModel();
    neutral.useAutomaticFallbackModel();
    // The three calls before return nothing, so the test can only observe that they did not throw
    // and that no Default came of them.
    EXPECT_EQ(neutral.preferredInstalledSessionModel(), std::nullopt);
}

TEST_F(CuratedLocalModelLibraryRolesTests, RestoringPreferencesValidatesFirstThenAppliesEverything) {
    // CM-a has a profile but no acknowledgement, CM-b has both, and CM-c has only the
    // acknowledgement. CM-b is therefore the one valid Fallback.
    profile("CM-a", 4);
    profile("CM-b", 6);
    for (const char* id : {"CM-a", "CM-b", "CM-c"}) installOnDisk(id);
    acknowledge("CM-b");
    acknowledge("CM-c");
    auto& lib = make();
    onMain([&] {
        // Selected now so that the restore below has a selection to withdraw when it disables
        // CM-c.
        lib.select(model("CM-c"));
        // The whole file is kept for comparison, so a refused restore that had written any key at
        // all would be noticed.
        const auto keys = test::readFile(folder / "defaults.json");
        EXPECT_EQ(refusal([&] { lib.restoreModelPreferences("CM-f", std::nullopt, {}); })->description(),
                  "This exact managed model revision is not installed.");
        EXPECT_EQ(refusal([&] { lib.restoreModelPreferences("CM-a", "CM-c", {}); }), Error::invalidFallbackCandidate());  // no profile
        EXPECT_EQ(refusal([&] { lib.restoreModelPreferences("CM-a", "CM-a", {}); }), Error::invalidFallbackCandidate());  // not acknowledged
        // Every candidate is checked before the first write. Otherwise the Default CM-a, valid in
        // the last two calls, could have been stored before the Fallback was refused.
        EXPECT_EQ(test::readFile(folder / "defaults.json"), keys);

        // A general model with a profile and an acknowledgement is a Fallback here; the disabled
        // set keeps neither the Default, nor the Fallback, nor models that are not installed.
        lib.restoreModelPreferences("CM-a", "CM-b", {"CM-a", "CM-b", "CM-c", "CM-f"});
        // Of the four ids given, CM-a goes as the Default, CM-b as the Fallback and CM-f because
        // it is not installed, which leaves CM-c.
        EXPECT_EQ(lib.disabledModelIDs(), std::set<std::string>{"CM-c"});
        EXPECT_EQ(lib.preferredSessionModelID(), "CM-a");
        EXPECT_EQ(lib.protectedFallbackModelID(), "CM-b");
        EXPECT_EQ(lib.selectedModelID(), std::nullopt);  // the selection is now disabled
        EXPECT_EQ(reopenedDefaults()->rawValue(Library::selectedModelKey), std::nullopt);

        // Neither given: the Default, the selection and the explicit Fallback go.
        lib.select(model("CM-a"));
        lib.restoreModelPreferences(std::nullopt, std::nullopt, {});
        EXPECT_EQ(lib.preferredSessionModelID(), std::nullopt);
        // CM-a is still installed and enabled, so the selection goes because of the missing
        // Default and not because the model became unusable.
        EXPECT_EQ(lib.selectedModelID(), std::nullopt);
        EXPECT_EQ(lib.protectedFallbackModelID(), std::nullopt);
        const auto stored = reopenedDefaults();
        EXPECT_EQ(stored->rawValue(Library::preferredSessionModelKey), std::nullopt);
        EXPECT_EQ(stored->rawValue(Library::protectedFallbackModelKey), std::nullopt);
        // The choices are removed as keys, while the disabled set is written as an empty list.
        EXPECT_EQ(stored->rawValue(Library::disabledModelsKey), "[]");
    });
}

// Blocks the first removal of an item until the test lets it go.
class HoldingFileManager final : public FileManager {
public:
    void removeItem(const std::filesystem::path& path) override {
        {
            // The inner scope gives up the lock before the real removal, so the test can still ask
            // and release without waiting for file work.
            std::unique_lock lock(mutex);
            held = true;
            changed.notify_all();
            // The predicate covers a release that came before the wait as well as a spurious wake.
            // As released stays true, later removals pass straight through.
            changed.wait(lock, [&] { return released; });
        }
        FileManager::removeItem(path);
    }
    void release() {
        const std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    // Never waits for the removal: the lock is free while removeItem sleeps on the condition, so
    // the test can poll this.
    bool isHeld() {
        const std::lock_guard lock(mutex);
        return held;
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
};

TEST_F(CuratedLocalModelLibraryRolesTests, RemovalWithdrawsEveryRoleAndRefusesWhatItMustNot) {
    // CM-a is the automatic fallback by size and CM-b the Default, which leaves CM-c as the one
    // that can be removed with protection on.
    profile("CM-a", 4);
    profile("CM-b", 6);
    profile("CM-c", 8);
    for (const char* id : {"CM-a", "CM-b", "CM-c"}) installOnDisk(id);
    defaults->setText(Library::preferredSessionModelKey, "CM-b");
    // The options take only its address, so it is declared ahead of the library that uses it.
    HoldingFileManager holding;
    auto o = options();
    o.fileManager = &holding;
    auto& lib = make(std::move(o));
    // Disabled first, so that the removal also has an entry in the stored list to clear.
    onMain([&] { lib.setModelEnabled(false, model("CM-c")); });

    EXPECT_EQ(removalRefusal("CM-b", true)->description(), "Choose another Default model before disabling or removing this model.");
    EXPECT_EQ(removalRefusal("CM-a", true)->description(), "Choose another Fallback model before disabling or removing this model.");
    EXPECT_EQ(removalRefusal("CM-f", false), Error::modelNotInstalled());
    // An archive lease blocks removal even for CM-c, which no role protects.
    onMain([&] { lib.setArchiveMaintenanceLease(UUID::random()); });
    EXPECT_EQ(removalRefusal("CM-c", true), Error::operationInProgress());
    onMain([&] { lib.setArchiveMaintenanceLease(std::nullopt); });

    // A disabled model: removed, and gone from the persisted list. A second removal while the
    // first waits on the installer is refused.
    const auto first = start(main, lib.removeManaged(model("CM-c"), true));
    test::driveUntil(main, [&] { return holding.isHeld(); });
    onMain([&] { EXPECT_EQ(lib.operationModelID(), "CM-c"); });
    // Asked without protection, so the refusal can only come from the running removal and not from
    // CM-a being the Fallback.
    EXPECT_EQ(removalRefusal("CM-a", false), Error::operationInProgress());
    holding.release();
    // The result is the size declared in the catalogue for the model.
    EXPECT_EQ(test::driveUntilDecided(main, first), LocalModelLibrary::declaredInstalledBytes(model("CM-c")));
    onMain([&] {
        EXPECT_EQ(lib.operationModelID(), std::nullopt);
        EXPECT_EQ(lib.states().at("CM-c"), LocalModelState::notInstalled());
        // The id leaves the disabled set with the model; if it stayed, a later installation would
        // come up disabled.
        EXPECT_TRUE(lib.disabledModelIDs().empty());
    });
    EXPECT_EQ(reopenedDefaults()->rawValue(Library::disabledModelsKey), "[]");
    EXPECT_FALSE(fs::exists(root / "CM-c"));

    // Without protection the Default goes, and its roles with it.
    onMain([&] { lib.select(model("CM-b")); });
    (void)await(lib.removeManaged(model("CM-b"), false));
    // CM-b was both Default and selected, and a removal without protection has to withdraw both,
    // in memory and on disk.
    onMain([&] {
        EXPECT_EQ(lib.preferredSessionModelID(), std::nullopt);
        EXPECT_EQ(lib.selectedModelID(), std::nullopt);
    });
    EXPECT_EQ(reopenedDefaults()->rawValue(Library::preferredSessionModelKey), std::nullopt);
    EXPECT_EQ(reopenedDefaults()->rawValue(Library::selectedModelKey), std::nullopt);

    // The lifecycle's errors pass unchanged, and the operation is over afterwards.
    fs::remove(root / "CM-a" / "KORVELInstallation.json");
    // This error has a different type from the library's own, so removalRefusal would not catch it
    // and the test handles it here.
    try {
        (void)await(lib.removeManaged(model("CM-a"), false));
        ADD_FAILURE() << "removed without a record";
    } catch (const ManagedModelLifecycleError& error) {
        EXPECT_EQ(error.description(), "KORVEL could not verify the managed installation record. No model files were removed.");
    }
    // A failure has to end the operation as well, or every later removal would be refused as
    // already in progress.
    onMain([&] { EXPECT_EQ(lib.operationModelID(), std::nullopt); });
}

// A child library removes the Default without protection and is killed once the folder was
// moved aside (its file manager reports the removal through a pipe and blocks).
class ReportingFileManager final : public FileManager {
public:
    // The descriptor is borrowed and is not closed here.
    explicit ReportingFileManager(int fd) : fd_(fd) {}
    void removeItem(const std::filesystem::path&) override {
        (void)!::write(fd_, "r", 1);
        // pause() returns after a handled signal, so the loop is needed to keep the removal from
        // ever completing.
        for (;;) ::pause();
    }

private:
    int fd_;
};

TEST_F(CuratedLocalModelLibraryRolesTests, AKillAfterTheFolderMovedAsideLeavesTheModelUninstalledAndNoDefault) {
    // Only CM-a has a profile and it is also the Default, so the removal has to be made without
    // protection to be allowed.
    profile("CM-a", 4);
    installOnDisk("CM-a");
    installOnDisk("CM-b");
    defaults->setText(Library::preferredSessionModelKey, "CM-a");
    test::ForkedChild child([&](const test::ChildReport& report) {
        // Writes straight to the report pipe, so the parent's wait ends at the very moment the
        // removal is reached.
        ReportingFileManager reporting(report.fd());
        TestExecutor childMain;
        ThreadPool childPool{1};
        auto o = options();
        o.fileManager = &reporting;
        o.installer = nullptr;  // the fixture's runs on the parent's threads, which the child lacks
        std::unique_ptr<Library> childLibrary;
        test::runAsJob(childMain, [&] { childLibrary = std::make_unique<Library>(childMain, childPool, std::move(o)); });
        // This never finishes by itself, as the file manager blocks. The limit of 20 s only keeps
        // a child that nobody kills from hanging for good.
        const auto removal = start(childMain, childLibrary->removeManaged(model("CM-a"), false));
        test::driveUntilDecided(childMain, removal, std::chrono::seconds(20));
    });
    // Any byte will do: it proves that the removal was reached, which happens only after the
    // folder was moved aside.
    ASSERT_FALSE(child.waitForReport().empty());
    EXPECT_TRUE(child.killAndReap());
    // Nothing has been deleted yet, but the folder is gone from its usual place, and that alone
    // makes the model count as not installed.
    EXPECT_FALSE(fs::exists(root / "CM-a"));

    // The child changed the preferences in its own process, so the store opened before the fork is
    // out of date and has to be read again.
    defaults = reopenedDefaults();
    auto& lib = make();
    onMain([&] {
        EXPECT_EQ(lib.states().at("CM-a"), LocalModelState::notInstalled());
        // The new library must not come up with a Default whose files are gone, and the stored key
        // has to be gone too.
        EXPECT_EQ(lib.preferredSessionModelID(), std::nullopt);
    });
    EXPECT_EQ(reopenedDefaults()->rawValue(Library::preferredSessionModelKey), std::nullopt);
}

}  // namespace
}  // namespace korvel
