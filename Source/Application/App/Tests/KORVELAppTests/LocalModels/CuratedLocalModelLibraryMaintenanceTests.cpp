/*
 * Takes a managed model library through its maintenance work: archive leases, restores of one
 * model or a batch, factory reset, and quitting. Control follows a lease: starting maintenance
 * yields a UUID, the later steps must present that same UUID, and finishing with it lets normal
 * downloads go on. Models are small files below a test folder, and a test server can hold a
 * download part-way so that a test can act in the middle of it. The library's state is read and
 * changed in jobs on the main executor, and asynchronous work is started there and driven until it
 * is decided.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "KORVELPlatform/NoReplaceMove.h"
#include "LocalModels/LocalModelLibraryError.h"
#include "LocalModels/ModelFilePOSIXError.h"
#include "Support/CuratedLibraryFixture.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::JobState;
using test::Library;
using namespace std::chrono_literals;

// The same sentence answers running work, a wrong lease and a factory reset in progress, so the
// tests tell these causes apart by their setup and not by the message.
const std::string inProgress = "Another Local model operation is still in progress.";
const std::string refusedOverwrite = "KORVEL refused to overwrite an existing managed model directory.";

// Makes removals fail with EACCES without touching folder permissions, which a process running as
// root would ignore.
class RefusingRemovals final : public FileManager {
public:
    void removeItem(const fs::path& path) override { throw FileError("remove", path, EACCES); }
};

// Counts its stops in a counter that outlives it.
class CountingMonitor final : public NetworkPathMonitor {
public:
    // The library owns the monitor and drops it when it stops, so the count is shared with the
    // test and can still be read afterwards.
    explicit CountingMonitor(std::shared_ptr<int> stops) : stops_(std::move(stops)) {}
    // The handler is not kept, so this monitor reports no change of connectivity.
    void start(Handler) override {}
    void stop() override { ++*stops_; }

private:
    std::shared_ptr<int> stops_;
};

// Gives a task handle whose work does nothing. The tests only need one of the library's task slots
// to be filled for it to count as busy. The lambda must stay without captures: it is destroyed at
// the end of this statement, and the coroutine may run later.
LocalModelLibraryTask idleTask(Executor& executor) {
    return LocalModelLibraryTask(executor, []() -> Task<void> { co_return; }());
}

// Turns any exception into its description, so one comparison checks both that the work failed and
// why. Work that succeeds yields a marker text, which also lets a test expect success in the same
// form.
template <class F>
std::string failureOf(F work) {
    try {
        work();
    } catch (...) {
        return errorDescription(std::current_exception());
    }
    return "(no failure)";
}

class CuratedLocalModelLibraryMaintenanceTests : public test::CuratedLibraryFixture {
protected:
    CuratedLocalModelLibraryMaintenanceTests() {
        const char* names[] = {"Model A", "Model B", "Model C", "Model D", "Model E", "Model F", "Model G"};
        // The names appear in the expected error sentences. The index runs over the models, so
        // there must be no more than seven of them.
        for (std::size_t i = 0; i < models.size(); ++i) models[i].displayName = names[i];
        for (const char* id : {"CM-a", "CM-b", "CM-c"}) serve(id);
        // CM-d is acknowledged but not served here, because the tests only queue it or write its
        // files straight to disk.
        for (const char* id : {"CM-a", "CM-b", "CM-c", "CM-d"}) acknowledge(id);
    }

    // Drives the main executor from the test's own thread for up to ten seconds until the task is
    // decided. A failure of the task leaves here as an exception, which is what failureOf relies
    // on.
    template <class T>
    T await(Task<T> task) {
        if constexpr (std::is_void_v<T>) {
            (void)test::driveUntilDecided(main, start(main, std::move(task)), 10s);
        } else {
            return test::driveUntilDecided(main, start(main, std::move(task)), 10s);
        }
    }
    // A complete installation of the model in `folder`.
    void installInto(const std::string& id, const fs::path& into) {
        // The files get the sizes the catalogue lists, and the record ties the folder to the
        // model's id, repository and revision. The model must have a revision, since the optional
        // is read without a check.
        const CuratedModel m = model(id);
        for (const auto& file : m.files) test::writeSizedFile(into / file.path, static_cast<std::size_t>(file.sizeBytes));
        test::writeFile(into / "KORVELInstallation.json",
                        installationRecordFileText({1, m.id, m.repository, *m.revision, "2025-06-01T09:15:30Z"}));
    }
    // The staged folders are named "x-CM-a" and so on, unlike the published "CM-a", so a correct
    // result shows that the destination comes from the model and not from the name of its staged
    // folder.
    std::vector<std::pair<CuratedModel, fs::path>> batchOf(const fs::path& stage, std::vector<std::string> ids) {
        std::vector<std::pair<CuratedModel, fs::path>> items;
        for (const std::string& id : ids) {
            installInto(id, stage / ("x-" + id));
            items.emplace_back(model(id), stage / ("x-" + id));
        }
        return items;
    }
    // Reads the state inside a main executor job; an id the library does not know makes at() throw
    // instead of counting as not installed.
    bool installedState(Library& lib, const std::string& id) {
        return test::runAsJob(main, [&] { return lib.states().at(id) == LocalModelState::installed(); });
    }
};

TEST_F(CuratedLocalModelLibraryMaintenanceTests, BackupDestinationsInsideTheModelsFolderAreRefusedInEverySpelling) {
    fs::create_directories(root / "Inner");
    const fs::path accented = folder / "Caf\xC3\xA9";  // composed é
    fs::create_directories(accented / "Models");
    // The link lies outside the models folder but points into it, so comparing the path as written
    // would miss it.
    fs::create_symlink(root / "Inner", folder / "link");
    auto& lib = make();
    const std::string unsafe = "Choose a backup folder outside KORVEL\xE2\x80\x99s managed model library.";
    // Some of these do not exist, such as "Inner/new" and "link/deeper", so the part that exists
    // has to be resolved and the remainder judged with it. "MODELS" differs from the real folder
    // only in case.
    for (const fs::path& destination : {root, root / "Inner", root / "Inner" / "new", folder / "MODELS", folder / "link", folder / "link/deeper"}) {
        SCOPED_TRACE(destination.string());
        EXPECT_EQ(failureOf([&] { lib.validateArchiveDestination(destination); }), unsafe);
    }
    // The parent folder is allowed, and so is a sibling whose name merely begins with "Models"; a
    // plain prefix comparison of the two texts would refuse the sibling.
    EXPECT_NO_THROW(lib.validateArchiveDestination(folder.path()));
    EXPECT_NO_THROW(lib.validateArchiveDestination(folder / "ModelsBackup"));

    auto o = options();
    o.rootOverride = accented / "Models";
    auto& underAccent = make(std::move(o));
    // Here the é is written as e followed by a combining accent. The bytes differ from the
    // composed form used for the root, yet both spell the same folder.
    EXPECT_EQ(failureOf([&] { underAccent.validateArchiveDestination(folder / "Cafe\xCC\x81" / "Models" / "x"); }), unsafe);
    EXPECT_NO_THROW(underAccent.validateArchiveDestination(accented));
}

TEST_F(CuratedLocalModelLibraryMaintenanceTests, TheArchiveLeaseIsRefusedWhileWorkRunsAndItsReleaseRestartsDownloads) {
    auto& lib = make();
    onMain([&] {
        // One kind of work is put in place at a time and taken away before the next, so every
        // refusal has a single cause: an install task, an auxiliary task, then a factory reset
        // lease.
        lib.setInstallTask(idleTask(main));
        EXPECT_EQ(failureOf([&] { lib.beginArchiveMaintenance(); }), inProgress);
        lib.setInstallTask(std::nullopt);
        auto tasks = lib.auxiliaryTasks();
        tasks.insert_or_assign(UUID::random(), idleTask(main));
        lib.setAuxiliaryTasks(tasks);
        EXPECT_EQ(failureOf([&] { lib.beginArchiveMaintenance(); }), inProgress);
        lib.setAuxiliaryTasks({});
        lib.setFactoryResetLease(UUID::random());
        EXPECT_EQ(failureOf([&] { lib.beginArchiveMaintenance(); }), inProgress);
        lib.setFactoryResetLease(std::nullopt);
        // A refused attempt must not leave a lease behind, or the library would stay locked with
        // nobody holding the UUID to release it.
        EXPECT_FALSE(lib.archiveMaintenanceLease());
    });

    // A paused download is resumed and a queued one waits behind it once the lease is back.
    journal("CM-c", JobState::waitingForNetwork);
    auto& paused = make();
    onMain([&] {
        paused.setRetryTask(idleTask(main));
        const UUID lease = paused.beginArchiveMaintenance();
        // Taking the lease drops the pending retry, so no download can wake up while the archive
        // work reads the folder.
        EXPECT_FALSE(paused.retryTask());
        paused.install(model("CM-a"), true, true);
        // An install asked for under the lease is not queued either.
        EXPECT_FALSE(paused.queuePosition(model("CM-a")));
        // A foreign UUID must change nothing: the lease stays, installs are still turned away and
        // no retry is set up.
        paused.finishArchiveMaintenance(UUID::random());
        EXPECT_EQ(paused.archiveMaintenanceLease(), lease);
        paused.install(model("CM-a"), true, true);
        EXPECT_FALSE(paused.queuePosition(model("CM-a")));
        EXPECT_FALSE(paused.retryTask());
        paused.finishArchiveMaintenance(lease);
        EXPECT_FALSE(paused.isLibraryMaintenanceInProgress());
        // Only the matching lease ends the maintenance, and the interrupted CM-c download gets its
        // retry task back.
        EXPECT_TRUE(paused.retryTask());
        paused.install(model("CM-a"), true, true);
        // CM-c holds the active place again, so CM-a is the first one waiting, which counts as
        // position 1.
        EXPECT_EQ(paused.queuePosition(model("CM-a")), 1u);
    });
}

TEST_F(CuratedLocalModelLibraryMaintenanceTests, TheBatchStageIsMadeEmptyAndPrivateAndNeverReplacesAFile) {
    auto& lib = make();
    onMain([&] {
        EXPECT_EQ(failureOf([&] { lib.prepareModelBatchRestoreDirectory(UUID::random()); }), inProgress);
        const UUID lease = lib.beginArchiveMaintenance();
        // The first round leaves a file in the stage, so the second one shows that an existing
        // stage is emptied and not just reused.
        for (int round = 0; round < 2; ++round) {
            const fs::path stage = lib.prepareModelBatchRestoreDirectory(lease);
            // The stage comes back with links resolved, so the expected path has to be built from
            // the canonical root.
            EXPECT_EQ(stage, fs::canonical(root) / ".KORVEL-Model-Batch-Restore");
            EXPECT_TRUE(fs::is_empty(stage));
            struct stat info {};
            ASSERT_EQ(::stat(stage.c_str(), &info), 0);
            // The mask keeps the set-id and sticky bits next to the permissions, so the mode must
            // be exactly 0700: access for the owner alone.
            EXPECT_EQ(info.st_mode & 07777, 0700u);
            test::writeFile(stage / "leftover/x", "x");
        }
        fs::remove_all(root / ".KORVEL-Model-Batch-Restore");
        // A plain file under the stage's name is not a leftover of an earlier restore, so it must
        // be refused and keep its content.
        test::writeFile(root / ".KORVEL-Model-Batch-Restore", "mine");
        EXPECT_EQ(failureOf([&] { lib.prepareModelBatchRestoreDirectory(lease); }), refusedOverwrite);
        EXPECT_EQ(test::readFile(root / ".KORVEL-Model-Batch-Restore"), "mine");

        fs::create_directories(root / "other");
        // The stage passed to publishing must be the prepared one; another folder is refused even
        // when the batch is empty.
        EXPECT_EQ(failureOf([&] { lib.publishModelBatchRestore({}, root / "other", lease); }), "The backup contains an unsafe path: other");
    });
}

TEST_F(CuratedLocalModelLibraryMaintenanceTests, ABatchIsValidatedWholeBeforeAnythingMoves) {
    auto& lib = make();
    onMain([&] {
        const UUID lease = lib.beginArchiveMaintenance();
        const fs::path stage = lib.prepareModelBatchRestoreDirectory(lease);
        auto items = batchOf(stage, {"CM-a", "CM-b", "CM-c"});
        // The damage is in the second of three models. If models were checked and moved one by
        // one, CM-a would already be published when CM-b fails.
        fs::remove(items[1].second / "a.bin");
        EXPECT_EQ(failureOf([&] { lib.publishModelBatchRestore(items, stage, lease); }), "The staged Model B installation cannot be published.");
        for (const auto& [m, directory] : items) EXPECT_TRUE(fs::exists(directory / "KORVELInstallation.json")) << m.id;
        EXPECT_FALSE(fs::exists(root / "CM-a"));
        // A source outside the stage fails the same way.
        installInto("CM-d", folder / "loose");
        EXPECT_EQ(failureOf([&] { lib.publishModelBatchRestore({{model("CM-d"), folder / "loose"}}, stage, lease); }),
                  "The staged Model D installation cannot be published.");
        // An empty batch is fine once stage and lease are right, but the next line shows that it
        // does not excuse a wrong lease.
        EXPECT_NO_THROW(lib.publishModelBatchRestore({}, stage, lease));
        EXPECT_EQ(failureOf([&] { lib.publishModelBatchRestore({}, stage, UUID::random()); }), inProgress);
    });
}

TEST_F(CuratedLocalModelLibraryMaintenanceTests, AFailedRenameMovesBackWhatItCanAndNamesWhatStaysPublished) {
    // Rename number `failingUndo` (1-based, counting every call) fails with EEXIST.
    int calls = 0;
    // Zero switches the forced failure off, because the count is already 1 at the first call.
    int failingCall = 0;
    auto o = options();
    // Wraps the real move and counts both the publishing moves and the ones that undo them, so a
    // test can choose a single step to fail.
    o.moveWithoutReplacing = [&](const fs::path& from, const fs::path& to) {
        if (++calls == failingCall) throw FileError("moved", to, EEXIST);
        moveWithoutReplacing(from, to);
    };
    auto& lib = make(std::move(o));
    onMain([&] {
        const UUID lease = lib.beginArchiveMaintenance();
        const fs::path stage = lib.prepareModelBatchRestoreDirectory(lease);
        auto items = batchOf(stage, {"CM-a", "CM-b", "CM-c"});
        // The occupied destination makes the third move fail by itself. By then CM-a and CM-b are
        // published, and both must return to the stage.
        fs::create_directories(root / "CM-c");
        try {
            lib.publishModelBatchRestore(items, stage, lease);
            ADD_FAILURE() << "published over CM-c";
        } catch (const ModelFilePOSIXError& error) {
            EXPECT_EQ(error.code(), EEXIST);
            EXPECT_EQ(error.description(), std::strerror(EEXIST));
        }
        for (const auto& [m, directory] : items) EXPECT_TRUE(fs::exists(directory / "KORVELInstallation.json")) << m.id;
        EXPECT_FALSE(fs::exists(root / "CM-a"));
        EXPECT_FALSE(fs::exists(root / "CM-b"));
        EXPECT_EQ(lib.states().at("CM-a"), LocalModelState::notInstalled());

        // Calls: A, B, C (taken), undo B, undo A (fails).
        calls = 0;
        failingCall = 5;
        EXPECT_EQ(failureOf([&] { lib.publishModelBatchRestore(items, stage, lease); }),
                  "Restore was interrupted. Verified models still installed: Model A. Retry the same selection to finish. File exists");
        // CM-a could not be moved back, so its state has to follow the disk and say installed,
        // while CM-b was undone and must not.
        EXPECT_EQ(lib.states().at("CM-a"), LocalModelState::installed());
        EXPECT_EQ(lib.states().at("CM-b"), LocalModelState::notInstalled());
        EXPECT_TRUE(fs::exists(root / "CM-a" / "KORVELInstallation.json"));

        fs::remove(root / "CM-c");
        calls = 0;
        failingCall = 0;
        // CM-a is already in place from the interrupted attempt, so the retry publishes only the
        // two that went back to the stage.
        items.erase(items.begin());
        lib.publishModelBatchRestore(items, stage, lease);
        EXPECT_EQ(lib.states().at("CM-b"), LocalModelState::installed());
        EXPECT_EQ(lib.states().at("CM-c"), LocalModelState::installed());
        EXPECT_TRUE(lib.isInstalled("CM-c"));
    });
}

TEST(ModelFilePOSIXErrorTests, ACodeThePlatformDoesNotNameBecomesEIO) {
    // 4242, 0 and -2 are not error numbers the system names, so they are kept as EIO, and the
    // description is that of the kept code and not of the given one.
    for (const auto& [given, kept] : std::vector<std::pair<int, int>>{{EEXIST, EEXIST}, {EXDEV, EXDEV}, {4242, EIO}, {0, EIO}, {-2, EIO}}) {
        const ModelFilePOSIXError error(given);
        EXPECT_EQ(error.code(), kept) << given;
        EXPECT_EQ(error.description(), std::strerror(kept)) << given;
    }
}

TEST_F(CuratedLocalModelLibraryMaintenanceTests, ASingleRestoreChecksTheLeaseTheModelAndTheDestination) {
    installOnDisk("CM-b");
    auto& lib = make();
    const UUID lease = test::runAsJob(main, [&] { return lib.beginArchiveMaintenance(); });
    const fs::path parent = test::runAsJob(main, [&] { return lib.modelRestoreStagingParent(lease); });
    // After every attempt this also checks that no model is still marked as being worked on; a
    // mark left by a failed restore would block the next operation.
    const auto restore = [&](const std::string& id, const fs::path& from, const UUID& with) {
        const std::string failure = failureOf([&] { await(lib.restoreManagedModel(model(id), from, with)); });
        EXPECT_FALSE(test::runAsJob(main, [&] { return lib.operationModelID(); }));
        return failure;
    };
    installInto("CM-a", parent / "extract-a");
    EXPECT_EQ(restore("CM-a", parent / "extract-a", UUID::random()), inProgress);
    installInto("CM-a", folder / "outside");
    // The files are complete and the lease is right, but the folder lies outside the staging
    // parent, which is enough to refuse it.
    EXPECT_EQ(restore("CM-a", folder / "outside", lease), "The restored model does not match the controlled catalogue.");
    // The folder really holds CM-a, yet the answer is about CM-b being installed, so that check
    // comes before the content is compared.
    EXPECT_EQ(restore("CM-b", parent / "extract-a", lease), "This exact managed model revision is already installed.");
    // The record in the folder names CM-a, so it cannot be restored as CM-c.
    EXPECT_EQ(restore("CM-c", parent / "extract-a", lease), "The restored model does not match the controlled catalogue.");
    // Even an empty folder at the destination counts as taken and is not replaced.
    fs::create_directories(root / "CM-a");
    EXPECT_EQ(restore("CM-a", parent / "extract-a", lease), refusedOverwrite);
    // The refusals above left their sources untouched, which is why the same extracted folder can
    // still be restored below.
    EXPECT_TRUE(fs::exists(parent / "extract-a" / "KORVELInstallation.json"));
    EXPECT_TRUE(fs::exists(folder / "outside" / "KORVELInstallation.json"));
    fs::remove(root / "CM-a");
    EXPECT_EQ(restore("CM-a", parent / "extract-a", lease), "(no failure)");
    EXPECT_TRUE(installedState(lib, "CM-a"));
    EXPECT_TRUE(fs::exists(root / "CM-a" / "KORVELInstallation.json"));
    onMain([&] {
        lib.finishArchiveMaintenance(lease);
        // The archive lease has ended and a factory reset has taken over, so presenting the old
        // UUID no longer opens a restore.
        lib.setFactoryResetLease(UUID::random());
    });
    EXPECT_EQ(restore("CM-c", parent / "extract-a", lease), inProgress);
}

TEST_F(CuratedLocalModelLibraryMaintenanceTests, FactoryResetPreparationEmptiesTheQueueAndDiscardsEveryUnfinishedDownload) {
    installOnDisk("CM-b");
    // A blocked entry keeps whatever it has.
    models[5].eligibility = CuratedModel::Eligibility::blockedPendingImmutableEvidence;
    fs::create_directories(test::stagingFolder(model("CM-f"), root));
    // The server stops after 150 bytes until it is released, which keeps the CM-a download running
    // while the reset is prepared.
    serve("CM-a", 150);
    auto& lib = make();
    onMain([&] {
        lib.install(model("CM-a"), true, true);
        EXPECT_EQ(lib.activeInstallationModelID(), "CM-a");
        lib.install(model("CM-d"), true, true);
        EXPECT_EQ(lib.queuePosition(model("CM-d")), 1u);
    });
    const fs::path partial = test::stagingFolder(model("CM-a"), root) / "sub/c.bin";
    // Waiting for exactly 150 bytes on disk makes sure that the download is in the middle of this
    // file before the test goes on.
    test::driveUntil(main, [&] { return fs::exists(partial) && fs::file_size(partial) == 150; }, 20s);
    // Two interrupted downloads besides the running one.
    journal("CM-c", JobState::pausedByUser);
    test::writeFile(test::stagingFolder(model("CM-c"), root) / "a.bin", "partial");
    journal("CM-e", JobState::waitingForNetwork);
    onMain([&] {
        // The library was created before these two journals were written, so their states have to
        // be set by hand to match the disk.
        auto states = lib.states();
        states.insert_or_assign("CM-c", LocalModelState::paused(0.1));
        states.insert_or_assign("CM-e", LocalModelState::waitingForNetwork(0));
        lib.setStates(states);
        lib.setDownloadQueueNotice(std::string("queued"));
    });

    auto preparing = start(main, lib.prepareForFactoryReset());
    // The lease is held from the start of the preparation and not just from its end, so no archive
    // work can slip in while downloads are being discarded.
    onMain([&] {
        EXPECT_TRUE(lib.factoryResetLease());
        EXPECT_EQ(failureOf([&] { lib.beginArchiveMaintenance(); }), inProgress);
    });
    const UUID lease = test::driveUntilDecided(main, preparing, 20s);
    // The rest of the file is released only now, so the preparation must have ended the running
    // download without waiting for it to complete.
    server.release("/CM-a/sub/c.bin");
    onMain([&] {
        EXPECT_EQ(lib.factoryResetLease(), lease);
        EXPECT_FALSE(lib.installTask());
        EXPECT_TRUE(lib.downloadQueue().empty());
        EXPECT_FALSE(lib.downloadQueueNotice());
        EXPECT_TRUE(lib.pendingQueueAcknowledgementModelIDs().empty());
        EXPECT_EQ(lib.states().at("CM-b"), LocalModelState::installed());
        // These cover the running, paused, queued and waiting downloads; all must end as not
        // installed, with no progress or stage left to show.
        for (const char* id : {"CM-a", "CM-c", "CM-d", "CM-e"}) {
            EXPECT_EQ(lib.states().at(id), LocalModelState::notInstalled()) << id;
            EXPECT_FALSE(lib.transferProgressByModelID().contains(id)) << id;
            EXPECT_FALSE(lib.installStageByModelID().contains(id)) << id;
        }
    });
    // The queue saved on disk must be empty too, or the next library opened on this folder would
    // bring the downloads back.
    EXPECT_TRUE(ManagedModelDownloadQueueStore::load(root).empty());
    for (const char* id : {"CM-a", "CM-c", "CM-e"}) {
        EXPECT_FALSE(fs::exists(test::stagingFolder(model(id), root))) << id;
        EXPECT_FALSE(ManagedModelDownloadJournal::load(model(id), root)) << id;
    }
    EXPECT_TRUE(fs::exists(test::stagingFolder(model("CM-f"), root)));
    EXPECT_TRUE(fs::exists(root / "CM-b" / "KORVELInstallation.json"));

    // Removal needs the lease; with it the Default model goes and the role is cleared.
    onMain([&] { lib.selectPreferredSessionModel(model("CM-b")); });
    // A random UUID must not remove anything; the same call succeeds on the next line with the
    // lease the preparation returned.
    EXPECT_EQ(failureOf([&] { (void)await(lib.removeManagedForFactoryReset(model("CM-b"), UUID::random())); }), inProgress);
    EXPECT_GT(await(lib.removeManagedForFactoryReset(model("CM-b"), lease)), 0);
    onMain([&] {
        EXPECT_EQ(lib.states().at("CM-b"), LocalModelState::notInstalled());
        EXPECT_FALSE(lib.preferredSessionModelID());
        lib.finishFactoryReset(lease);
    });
    EXPECT_FALSE(fs::exists(root / "CM-b"));
}

TEST_F(CuratedLocalModelLibraryMaintenanceTests, AFailedDiscardStopsThePreparationAndReleasesTheLease) {
    journal("CM-c", JobState::pausedByUser);
    RefusingRemovals refusing;
    auto o = options();
    o.fileManager = &refusing;
    auto& lib = make(std::move(o));
    // The expected reason is produced by making the same refused removal here, so the test does
    // not depend on how the system words EACCES.
    const std::string reason = failureOf([&] { refusing.removeItem(test::stagingFolder(model("CM-c"), root)); });
    EXPECT_EQ(failureOf([&] { (void)await(lib.prepareForFactoryReset()); }),
              "Factory reset preparation stopped. Installed models and preferences were not reset; download cleanup may be partial. Reason: " +
                  reason);
    onMain([&] {
        // A preparation that stops must give its lease back, because its caller receives an
        // exception and has no UUID to finish with.
        EXPECT_FALSE(lib.factoryResetLease());
        EXPECT_FALSE(lib.isLibraryMaintenanceInProgress());
        // A model marked as being worked on is enough to refuse the preparation, with no task
        // running at all.
        lib.setOperationModelID(std::string("CM-a"));
    });
    EXPECT_EQ(failureOf([&] { (void)await(lib.prepareForFactoryReset()); }), inProgress);
    EXPECT_TRUE(fs::exists(test::stagingFolder(model("CM-c"), root)));
}

TEST_F(CuratedLocalModelLibraryMaintenanceTests, QuittingDuringADownloadLeavesItWaitingForTheNetwork) {
    journal("CM-c", JobState::retryScheduled, std::nullopt, clock.addingSeconds(4));
    auto stops = std::make_shared<int>(0);
    auto o = options();
    o.monitorConnectivity = true;
    o.monitorFactory = [stops](Executor&) -> std::unique_ptr<NetworkPathMonitor> { return std::make_unique<CountingMonitor>(stops); };
    auto& idle = make(std::move(o));
    // The journal's bytes are kept because CM-c is only waiting for its retry: quitting must stop
    // the retry and the monitor but leave the file as it is.
    const std::string before = test::readFile(root / (".download-CM-c-" + *model("CM-c").revision + ".json"));
    onMain([&] {
        idle.setRetryTask(idleTask(main));
        idle.prepareForApplicationTermination();
        EXPECT_FALSE(idle.retryTask());
        EXPECT_FALSE(idle.networkPathMonitor());
    });
    EXPECT_EQ(*stops, 1);
    EXPECT_EQ(test::readFile(root / (".download-CM-c-" + *model("CM-c").revision + ".json")), before);

    // Clears CM-c's unfinished download; otherwise the next library would take it up again and
    // CM-a would wait behind it.
    ManagedModelInstaller::discardStaging(model("CM-c"), root, true);
    serve("CM-a", 150);
    auto& lib = make();
    onMain([&] { lib.install(model("CM-a"), true, true); });
    const fs::path partial = test::stagingFolder(model("CM-a"), root) / "sub/c.bin";
    test::driveUntil(main, [&] { return fs::exists(partial) && fs::file_size(partial) == 150; }, 20s);
    // Moving the clock a minute ahead lets the updatedAt check below tell the moment of quitting
    // from the start of the download.
    clock = clock.addingSeconds(60);
    onMain([&] { lib.prepareForApplicationTermination(); });
    const auto job = ManagedModelDownloadJournal::load(model("CM-a"), root);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, JobState::waitingForNetwork);
    EXPECT_EQ(job->lastError, "KORVEL closed before the download completed.");
    // The download now waits for the network and not for a time, so no retry date may remain.
    EXPECT_FALSE(job->nextRetryAt);
    // The total is 250: the 150 bytes of the unfinished sub/c.bin and 100 already fetched for the
    // model's other files.
    EXPECT_EQ(job->retainedBytes, 250);
    EXPECT_EQ(job->updatedAt, clock);
    // The partial file keeps its length, so a later start can continue from it.
    EXPECT_EQ(fs::file_size(partial), 150u);
    server.release("/CM-a/sub/c.bin");
}

TEST_F(CuratedLocalModelLibraryMaintenanceTests, AKillAfterTheFirstRenameLeavesOnlyThatModelInstalled) {
    test::ForkedChild child([&](const test::ChildReport&) {
        // Only the forking thread exists in the child, so it needs an executor and a pool of its
        // own; the parent's worker threads are not there to run anything.
        TestExecutor childMain;
        ThreadPool childPool{1};
        auto o = options();
        int calls = 0;
        o.moveWithoutReplacing = [&](const fs::path& from, const fs::path& to) {
            moveWithoutReplacing(from, to);
            // The signal is sent after the real move has returned, so exactly one model is
            // published. SIGKILL cannot be caught, which leaves no chance to undo the move or tidy
            // the stage.
            if (++calls == 1) ::kill(::getpid(), SIGKILL);
        };
        std::unique_ptr<Library> childLibrary;
        test::runAsJob(childMain, [&] {
            childLibrary = std::make_unique<Library>(childMain, childPool, std::move(o));
            const UUID lease = childLibrary->beginArchiveMaintenance();
            const fs::path stage = childLibrary->prepareModelBatchRestoreDirectory(lease);
            childLibrary->publishModelBatchRestore(batchOf(stage, {"CM-a", "CM-b", "CM-c"}), stage, lease);
        });
    });
    ASSERT_TRUE(child.endedBySignal());

    // A new library on the same folder has only the disk to go by, as it would after a restart.
    auto& lib = make();
    EXPECT_TRUE(installedState(lib, "CM-a"));
    EXPECT_FALSE(installedState(lib, "CM-b"));
    EXPECT_FALSE(installedState(lib, "CM-c"));
    const fs::path stage = root / ".KORVEL-Model-Batch-Restore";
    // The two models not yet moved stay complete in the stage.
    EXPECT_TRUE(fs::exists(stage / "x-CM-b" / "KORVELInstallation.json"));
    EXPECT_TRUE(fs::exists(stage / "x-CM-c" / "KORVELInstallation.json"));
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        // Names beginning with a dot belong to the stage and the library's own records. Whatever
        // else lies in the root must be a complete installation, so a half-published model would
        // be caught here.
        if (name.starts_with(".")) continue;
        EXPECT_TRUE(entry.is_directory() && fs::exists(entry.path() / "KORVELInstallation.json")) << name;
    }
}

}  // namespace
}  // namespace korvel
