/*
 * Drives the library's download queue through install calls and checks what it shows, saves and
 * requests. Main-side calls run as jobs on the main executor, and the tests then drive that
 * executor until a polled condition holds, since transfers and acknowledgement records finish
 * later. Libraries made one after another share one root folder, so journals, staged bytes and the
 * queue file left by one are what the next starts from. A paused journal stands in for a busy slot
 * wherever no real transfer is needed. The crash tests do the same with a forked child that is
 * killed at a named point.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "KORVELPlatform/SHA256.h"
#include "LocalModels/LocalModelLibraryError.h"
#include "Support/CuratedLibraryFixture.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::JobState;
using test::Library;
using Disposition = ManagedModelInstaller::CancellationDisposition;
using namespace std::chrono_literals;
constexpr std::uint64_t GiB = 1073741824ULL;

// Reduces an optional model to its id, so a test can compare it with a plain string while no model
// stays distinct from any id.
std::optional<std::string> idOf(const std::optional<CuratedModel>& m) { return m ? std::optional<std::string>(m->id) : std::nullopt; }

// A gate a test hook waits at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool open = false;
    // Blocks the calling thread until release(), so it must not run on the executor the test is
    // driving. The predicate covers spurious wake-ups and a release that came first; the gate does
    // not close again.
    void wait() {
        std::unique_lock lock(mutex);
        reached = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void release() {
        const std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    // Polled by the test between turns of the main executor. Waiting on the condition variable
    // instead would stop the executor the library needs to get as far as the gate.
    bool isReached() {
        const std::lock_guard lock(mutex);
        return reached;
    }
};

class CuratedLocalModelLibraryQueueTests : public test::CuratedLibraryFixture {
protected:
    // Carries a value back from a job on the main executor. The polling predicates use it because
    // library state is read there, while the predicates themselves run outside any job.
    template <class F>
    bool onMainValue(F work) {
        return test::runAsJob(main, std::move(work));
    }
    CuratedLocalModelLibraryQueueTests() {
        // Names follow the order of the list, so CM-b becomes "Model B". The exact messages
        // expected further down depend on this.
        char letter = 'A';
        for (CuratedModel& m : models) m.displayName = std::string("Model ") + letter++;
        // CM-a, CM-b and CM-c are served with their true digests.
        for (const char* id : {"CM-a", "CM-b", "CM-c"}) serve(id);
    }

    // Collects notices in the order they were shown. The library holds just the latest, so a drain
    // that sets two in one call would otherwise hide the first.
    std::vector<std::string> notices;
    ObservationRegistrar::Subscription noticeWatch;
    void watchNotices(Library& lib) {
        noticeWatch = lib.registrar()->observe("downloadQueueNotice", [&](std::string_view, ObservationPhase phase) {
            // Reads the notice after the change, through the fixture's current library. A notice
            // being cleared also arrives here and is skipped because it has no text.
            if (phase == ObservationPhase::didChange && library->downloadQueueNotice()) notices.push_back(*library->downloadQueueNotice());
        });
    }
    ~CuratedLocalModelLibraryQueueTests() override {
        // Ends the observation in a main job while the members its callback uses still exist; this
        // body runs before members and the base class are destroyed.
        test::runAsJob(main, [&] { noticeWatch.reset(); });
    }
};

TEST_F(CuratedLocalModelLibraryQueueTests, AFreeSlotStartsAtOnceAndTheRunEndsInstalledThenStartsTheQueue) {
    auto& lib = make();
    onMain([&] {
        lib.install(model("CM-a"), true, true);
        // These checks share a job with install(), so they prove that the state, stage, slot and
        // transfer totals are set before install() returns and not by a later report from the run.
        EXPECT_EQ(lib.states().at("CM-a"), LocalModelState::downloading(0));
        EXPECT_EQ(lib.installStageByModelID().at("CM-a"), LocalModelInstallStage::preparing());
        EXPECT_EQ(lib.activeInstallationModelID(), "CM-a");
        EXPECT_EQ(lib.transferProgressByModelID().at("CM-a").completedBytes, 0);
        EXPECT_EQ(lib.transferProgressByModelID().at("CM-a").totalBytes, 400);
        EXPECT_EQ(lib.downloadQueueNotice(), std::nullopt);
        EXPECT_TRUE(lib.installTask());
        // A queued model behind it: terms on record later, so it waits for its acknowledgement.
        lib.install(model("CM-b"), true, true);
        EXPECT_EQ(lib.queuePosition(model("CM-b")), 1u);
    });
    finishInstallation();
    onMain([&] {
        EXPECT_EQ(lib.states().at("CM-a"), LocalModelState::installed());
        EXPECT_FALSE(lib.transferProgressByModelID().contains("CM-a"));
        EXPECT_FALSE(lib.installStageByModelID().contains("CM-a"));
        EXPECT_TRUE(lib.hasAcceptedAcknowledgement(model("CM-a")));
    });
    // The next queued model started once the run ended (or once its acknowledgement was on record).
    test::driveUntil(main, [&] { return onMainValue([&] { return lib.activeInstallationModelID() == "CM-b" || lib.isInstalled("CM-b"); }); }, 20s);
    finishInstallation();
    onMain([&] {
        EXPECT_TRUE(lib.isInstalled("CM-b"));
        EXPECT_EQ(lib.downloadQueueNotice(), "Starting queued download: Model B.");
        EXPECT_TRUE(lib.downloadQueue().empty());
        EXPECT_EQ(lib.errorMessage(), std::nullopt);
    });
}

TEST_F(CuratedLocalModelLibraryQueueTests, AdmissionQueuesBehindTheSlotAndResumesTheBlockingModel) {
    // The item for B is put straight into the queue below, without an install() call that would
    // record its terms. Without this record it could not start.
    acknowledge("CM-b");
    auto& lib = make();
    onMain([&] {
        // A free slot with a queued B: installing A appends A and starts B.
        lib.setDownloadQueue({ManagedModelDownloadQueueItem{1, UUID::random(), "CM-b", model("CM-b").repository, *model("CM-b").revision,
                                                            ManagedModelDownloadJournal::manifestSHA256(model("CM-b")), "2025-01", clock}});
        // First come, first served even when the slot is free: the queue goes from [B] to [B, A],
        // B is taken from the front, and A moves up to position 1.
        lib.install(model("CM-a"), true, true);
        EXPECT_EQ(lib.activeInstallationModelID(), "CM-b");
        EXPECT_EQ(lib.downloadQueueNotice(), "Starting queued download: Model B.");
        EXPECT_EQ(lib.queuePosition(model("CM-a")), 1u);
    });
    // Nothing asks for A again. It gets installed because the end of B's run starts the next
    // queued model.
    test::driveUntil(main, [&] { return onMainValue([&] { return lib.isInstalled("CM-a"); }); }, 20s);

    // A paused C with its journal: installing D queues it; installing C again resumes C at once.
    test::writeSizedFile(test::stagingFolder(model("CM-c"), root) / "a.bin", 50);
    journal("CM-c", JobState::pausedByUser);
    auto& again = make();
    onMain([&] {
        EXPECT_EQ(again.states().at("CM-c"), LocalModelState::paused(0.125));
        // A paused download holds the slot although no run is active. That is why D has to queue
        // while activeInstallationModelID() is empty.
        EXPECT_EQ(idOf(again.blockingDownloadModel()), "CM-c");
        again.install(model("CM-d"), true, true);
        EXPECT_EQ(again.downloadQueueNotice(), "Model D was added to download queue position 1. It will start when the current download completes.");
        EXPECT_EQ(again.activeInstallationModelID(), std::nullopt);
        // The blocking model is the exception to queuing: C resumes at once, ahead of the waiting
        // D, and starts its count from the 50 bytes on disk instead of zero.
        again.install(model("CM-c"), true, true);
        EXPECT_EQ(again.activeInstallationModelID(), "CM-c");
        EXPECT_EQ(again.states().at("CM-c"), LocalModelState::downloading(0.125));
        EXPECT_EQ(again.transferProgressByModelID().at("CM-c").completedBytes, 50);
    });
    finishInstallation();
}

TEST_F(CuratedLocalModelLibraryQueueTests, QueuingChecksMemoryTermsAndDuplicates) {
    for (CuratedModel& m : models) {
        if (m.id != "CM-b") continue;
        m.runtimeProfile = CuratedModelRuntimeProfile{};
        m.runtimeProfile->requiredBytes = 6 * GiB;
        m.runtimeProfile->evidenceID = "measured";
    }
    journal("CM-c", JobState::pausedByUser);  // the slot is busy
    struct Case {
        const char* name;
        // Without a value no budget provider is set, and then the memory check does not refuse the
        // model.
        std::optional<std::int64_t> budget;
        const char* model;
        // Without a value the model is expected to join the queue; a message means it must stay
        // out.
        std::optional<std::string> error;
    };
    // The figure in the message does not echo the budget: CM-d has no profile and is refused at a
    // budget of 64 with "above 0 GiB". For CM-b, whose profile requires 6 GiB, the limit is 8 and
    // must be exceeded, so 8 is refused and 9 accepted.
    for (const Case& c : {Case{"8 GiB", 8, "CM-b",
                               "Model B needs a Local memory budget above 8 GiB. Increase the budget in Settings if this computer supports "
                               "that budget."},
                          Case{"9 GiB", 9, "CM-b", std::nullopt},
                          Case{"no profile", 64, "CM-d",
                               "Model D needs a Local memory budget above 0 GiB. Increase the budget in Settings if this computer supports "
                               "that budget."},
                          Case{"no provider", std::nullopt, "CM-d", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        // Keeps an item saved by an earlier case from being restored, which would make the model a
        // duplicate or shift its position.
        fs::remove(root / ".download-queue.json");
        auto& lib = make();
        onMain([&] {
            if (c.budget) lib.setLocalMemoryBudgetGiBProvider([budget = *c.budget] { return budget; });
            lib.install(model(c.model), true, true);
            EXPECT_EQ(lib.errorMessage(), c.error);
            EXPECT_EQ(lib.queuePosition(model(c.model)).has_value(), !c.error);
        });
    }
    // The last case queued CM-d. Its acknowledgement must be on disk before the next library is
    // made, or the restored queue would drop it.
    test::driveUntil(main, [&] { return onMainValue([&] { return library->auxiliaryTasks().empty(); }); });
    auto& lib = make();
    onMain([&] {
        ASSERT_EQ(lib.queuePosition(model("CM-d")), 1u);  // restored: its acknowledgement was recorded
        lib.install(model("CM-d"), true, true);
        EXPECT_EQ(lib.downloadQueueNotice(), "Model D is already in download queue position 1.");
        EXPECT_EQ(lib.downloadQueue().size(), 1u);
        // The third argument is false here, unlike in the other calls, so the request is refused
        // before anything is queued.
        lib.install(model("CM-e"), true, false);
        EXPECT_EQ(lib.errorMessage(), "Review the model terms and authorize its Hugging Face download before adding it to the queue.");
        EXPECT_EQ(lib.queuePosition(model("CM-e")), std::nullopt);
    });
}

// A record the catalogue lists as blocked has no verified manifest: with the terms accepted it is
// neither started in a free slot nor queued behind a busy one, and nothing is fetched for it.
TEST_F(CuratedLocalModelLibraryQueueTests, ABlockedRecordIsNeitherStartedNorQueued) {
    for (CuratedModel& m : models) {
        if (m.id == "CM-a") m.eligibility = CuratedModel::Eligibility::blockedPendingImmutableEvidence;
    }
    auto& free = make();
    onMain([&] {
        free.install(model("CM-a"), true, true);
        EXPECT_FALSE(free.installTask());
        EXPECT_EQ(free.queuePosition(model("CM-a")), std::nullopt);
        EXPECT_TRUE(free.downloadQueue().empty());
    });

    journal("CM-c", JobState::pausedByUser);  // the slot is busy
    auto& busy = make();
    onMain([&] {
        busy.install(model("CM-a"), true, true);
        EXPECT_EQ(busy.queuePosition(model("CM-a")), std::nullopt);
        EXPECT_TRUE(busy.downloadQueue().empty());
        EXPECT_EQ(busy.downloadQueueNotice(), std::nullopt);
    });
    test::driveUntil(main, [&] { return onMainValue([&] { return library->auxiliaryTasks().empty(); }); });
    // Covers both libraries: neither the free slot nor the busy one led to a single request.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(root / "CM-a"));
}

TEST_F(CuratedLocalModelLibraryQueueTests, AQueuedModelWaitsForItsAcknowledgementAndLeavesWhenItCannotBeRecorded) {
    journal("CM-c", JobState::pausedByUser);  // blocks at first
    Gate gate;
    auto o = options();
    o.testHook = [&](std::string_view point) {
        // Stops the thread that records the acknowledgement, not the main executor. The main jobs
        // below can therefore run while the record is still pending.
        if (point == "recording acknowledgement") gate.wait();
    };
    auto& lib = make(std::move(o));
    onMain([&] { lib.install(model("CM-a"), true, true); });
    test::driveUntil(main, [&] { return gate.isReached(); });
    onMain([&] {
        EXPECT_TRUE(lib.pendingQueueAcknowledgementModelIDs().contains("CM-a"));
        EXPECT_EQ(lib.auxiliaryTasks().size(), 1u);
        // Free the slot: the head still waits for its acknowledgement.
        ManagedModelDownloadJournal::remove(model("CM-c"), root);
        // Removing the journal file does not notify the library, so the drain is started by hand.
        // It must leave A at the head instead of starting it without its record.
        lib.startNextQueuedDownloadIfPossible();
        EXPECT_EQ(lib.activeInstallationModelID(), std::nullopt);
    });
    gate.release();
    // No drain is requested this time: once the acknowledgement is recorded the library starts A
    // by itself.
    test::driveUntil(main, [&] { return onMainValue([&] { return lib.activeInstallationModelID() == "CM-a" && lib.auxiliaryTasks().empty(); }); });
    onMain([&] { EXPECT_TRUE(lib.pendingQueueAcknowledgementModelIDs().empty()); });
    finishInstallation();

    // A file where the model's acknowledgement folder belongs: its items leave the queue.
    journal("CM-c", JobState::pausedByUser);
    test::writeFile(folder / "Compliance/ModelAcknowledgements/CM-b", "in the way");
    std::string expected;
    // Makes the same record fail directly to learn the message. The text depends on the file
    // system error, so it is taken from the real failure and not written out here.
    try {
        ModelAcknowledgementStore(folder / "Compliance").record(model("CM-b"), "2025-01", "2.0", "7", {true, true}, clock, UUID::random());
    } catch (const std::exception&) {
        expected = errorDescription(std::current_exception());
    }
    // If the direct call did not throw, the obstacle would not work and the rest of the test would
    // prove nothing.
    ASSERT_FALSE(expected.empty());
    auto& blocked = make();
    onMain([&] {
        blocked.install(model("CM-b"), true, true);
        // The model is queued before its record is attempted, so it shows position 1 first and is
        // taken out again when the record fails.
        EXPECT_EQ(blocked.queuePosition(model("CM-b")), 1u);
    });
    test::driveUntil(main, [&] { return onMainValue([&] { return blocked.auxiliaryTasks().empty(); }); });
    onMain([&] {
        EXPECT_EQ(blocked.queuePosition(model("CM-b")), std::nullopt);
        EXPECT_EQ(blocked.errorMessage(), expected);
    });
    // The removal must reach the file too, or the next library would find the item again.
    EXPECT_TRUE(ManagedModelDownloadQueueStore::load(root).empty());
}

TEST_F(CuratedLocalModelLibraryQueueTests, QueueFileFailuresAndAMissingCatalogueAreReported) {
    journal("CM-c", JobState::pausedByUser);
    // A folder at the queue file's path makes saving fail.
    fs::create_directories(root / ".download-queue.json");
    auto& lib = make();
    onMain([&] {
        // Clears whatever making the library may have reported, so the message checked below can
        // come from install() alone.
        lib.setErrorMessage(std::nullopt);
        lib.install(model("CM-a"), true, true);
        ASSERT_TRUE(lib.errorMessage());
        EXPECT_TRUE(lib.errorMessage()->starts_with("KORVEL could not save the model download queue: ")) << *lib.errorMessage();
        EXPECT_GT(lib.errorMessage()->size(), std::string("KORVEL could not save the model download queue: ").size());
        // A failed save does not undo the queuing: the model keeps its place in memory.
        EXPECT_EQ(lib.queuePosition(model("CM-a")), 1u);
    });
    // Removes the paused journal and the obstructing folder, so the second half starts with a free
    // slot and the missing catalogue is the one reason to refuse.
    fs::remove_all(root);

    auto o = options();
    o.bundle->catalogueData.reset();
    auto& none = make(std::move(o));
    onMain([&] {
        none.install(model("CM-a"), true, true);
        EXPECT_EQ(none.errorMessage(), "The controlled acknowledgement version is unavailable. Installation is disabled.");
        EXPECT_FALSE(none.installTask());
    });
}

TEST_F(CuratedLocalModelLibraryQueueTests, DrainingDropsChangedTermsAndInstalledModelsAndRemovalTellsTheUser) {
    acknowledge("CM-c");
    installOnDisk("CM-d");
    auto& lib = make();
    onMain([&] { watchNotices(lib); });
    const auto item = [&](const char* id) {
        const CuratedModel m = model(id);
        return ManagedModelDownloadQueueItem{1, UUID::random(), m.id, m.repository, *m.revision, ManagedModelDownloadJournal::manifestSHA256(m),
                                            "2025-01", clock};
    };
    onMain([&] {
        // CM-b's terms are not on record (changed), CM-d is installed, CM-c starts.
        lib.setDownloadQueue({item("CM-b"), item("CM-d"), item("CM-c"), item("CM-e")});
        lib.startNextQueuedDownloadIfPossible();
        EXPECT_EQ(notices, (std::vector<std::string>{
                               "Model B left the queue because its licence or usage terms changed. Review the current terms before downloading.",
                               "Starting queued download: Model C."}));
        EXPECT_EQ(lib.activeInstallationModelID(), "CM-c");
        EXPECT_EQ(lib.downloadQueue().size(), 1u);
        EXPECT_EQ(ManagedModelDownloadQueueStore::load(root).size(), 1u);

        lib.removeFromDownloadQueue(model("CM-e"));
        EXPECT_EQ(lib.downloadQueueNotice(), "Model E was removed from the download queue.");
        EXPECT_TRUE(lib.downloadQueue().empty());
        EXPECT_TRUE(ManagedModelDownloadQueueStore::load(root).empty());
        // Cleared first, so that a notice for CM-f, which was not queued, could not be confused
        // with the one about E.
        lib.clearDownloadQueueNotice();
        lib.removeFromDownloadQueue(model("CM-f"));
        EXPECT_EQ(lib.downloadQueueNotice(), std::nullopt);
    });
    finishInstallation();
}

TEST_F(CuratedLocalModelLibraryQueueTests, AnUndelimitedFileEndingEarlyIsRetriedAndResumed) {
    acknowledge("CM-b");
    // The first 100 of sub/c.bin's 300 bytes, then a clean close without a declared length.
    const std::string body = test::servedBytes(300, static_cast<char>('b' + 1));
    server.route("/CM-b/sub/c.bin", {.body = body.substr(0, 100), .framing = test::LoopbackResponse::Framing::closeDelimited});
    auto& cut = make();
    onMain([&] { cut.install(model("CM-b"), true, true); });
    finishInstallation();
    onMain([&] {
        // 100 bytes from the other files plus 100 of this one make 200 of 400. The first retry is
        // due 2 seconds after the test clock, and an early end is not shown as an error.
        EXPECT_EQ(cut.states().at("CM-b"), LocalModelState::retryScheduled(200.0 / 400.0, clock.addingSeconds(2)));
        EXPECT_EQ(cut.errorMessage(), std::nullopt);
    });

    serve("CM-b");
    auto& resumed = make();
    onMain([&] { resumed.install(model("CM-b"), true, true); });
    finishInstallation();
    onMain([&] { EXPECT_EQ(resumed.states().at("CM-b"), LocalModelState::installed()); });
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().path, "/CM-b/sub/c.bin");
    // The 100 bytes kept are not fetched again: the request starts at offset 100, the first
    // missing byte.
    EXPECT_EQ(requests.back().header("Range"), "bytes=100-");
}

TEST_F(CuratedLocalModelLibraryQueueTests, RunOutcomesSettleTheStateAndLateReportsAreDropped) {
    acknowledge("CM-b");
    acknowledge("CM-c");
    // A wrong digest: failed, the same error message, the queue waiting.
    for (CuratedModel& m : models) {
        // A well-formed digest that the served bytes do not have, so the transfer completes and
        // the check afterwards fails. The models are changed before make() so the library sees the
        // altered manifest.
        if (m.id == "CM-a") m.files[1].sha256 = std::string(64, 'e');
    }
    auto& lib = make();
    onMain([&] {
        lib.install(model("CM-a"), true, true);
        lib.install(model("CM-b"), true, true);
    });
    finishInstallation();
    onMain([&] {
        EXPECT_EQ(lib.states().at("CM-a"), LocalModelState::failed("Downloaded content did not match the approved manifest for sub/c.bin."));
        EXPECT_EQ(lib.errorMessage(), "Downloaded content did not match the approved manifest for sub/c.bin.");
        // A failed run does not start the next model. B stays at position 1 although its terms are
        // on record and no run is active.
        EXPECT_EQ(lib.queuePosition(model("CM-b")), 1u);
        EXPECT_EQ(lib.activeInstallationModelID(), std::nullopt);
    });

    // A dropped connection: the retained share kept, no message, and the first retry (the
    // journal's count is now 1) scheduled by the back-off; a server's Retry-After beyond it wins.
    server.route("/CM-b/sub/c.bin", {.body = std::string(300, 'x'), .dropAfter = 100});
    auto& dropping = make();
    onMain([&] {
        // Empties the queue restored from the first part, where B was still waiting, so that
        // install() starts B directly.
        dropping.setDownloadQueue({});
        dropping.install(model("CM-b"), true, true);
    });
    finishInstallation();
    onMain([&] {
        EXPECT_EQ(dropping.states().at("CM-b"), LocalModelState::retryScheduled(200.0 / 400.0, clock.addingSeconds(2)));
        EXPECT_EQ(dropping.errorMessage(), std::nullopt);
        dropping.pauseAutomaticResume(model("CM-b"));
    });
    server.route("/CM-b/sub/c.bin", {.status = 503, .headers = {{"Retry-After", "120"}}});
    auto& busy = make();
    onMain([&] {
        busy.setAutomaticallyResumesInterruptedDownloads(true);
        busy.install(model("CM-b"), true, true);
    });
    finishInstallation();
    // The 503 response adds no bytes, so the share stays at 200 of 400 while the wait becomes the
    // server's 120 seconds.
    onMain([&] { EXPECT_EQ(busy.states().at("CM-b"), LocalModelState::retryScheduled(200.0 / 400.0, clock.addingSeconds(120))); });

    // The disposition, then the run's task cancelled.
    serve("CM-c", 150);
    for (const Disposition disposition : {Disposition::pauseByUser, Disposition::discard}) {
        SCOPED_TRACE(disposition == Disposition::pauseByUser ? "pause" : "discard");
        // Both passes need a clean start. Staged bytes of C would change its progress, B's journal
        // from above would hold the slot, and a saved queue would bring back old items.
        fs::remove_all(test::stagingFolder(model("CM-c"), root));
        ManagedModelDownloadJournal::remove(model("CM-c"), root);
        ManagedModelDownloadJournal::remove(model("CM-b"), root);
        fs::remove_all(test::stagingFolder(model("CM-b"), root));
        fs::remove(root / ".download-queue.json");
        auto& lib2 = make();
        // Taken before the download starts, so that connections closed earlier do not count as
        // this run's cancellation.
        const std::size_t closes = server.peerCloses();
        onMain([&] {
            lib2.install(model("CM-c"), true, true);
        });
        // A zero wait makes this a poll. Blocking here would stop the main executor that the
        // download needs to get this far.
        test::driveUntil(main, [&] { return server.waitUntilHeld("/CM-c/sub/c.bin", 0ms); }, 20s);
        // The files before the held one reach the staging folder on the installer's own thread;
        // the pause below keeps what is on disk by then.
        test::driveUntil(main, [&] {
            const auto progress = ManagedModelInstaller::resumableProgress(model("CM-c"), root);
            // The files before the held one make up 100 of 400 bytes, hence 0.25.
            return progress && *progress >= 0.25;
        }, 20s);
        const auto run = lib2.installationRun();
        // Must be settled before the cancel below. Cancelling the task does not say whether to
        // keep or discard the bytes; the disposition stored for this run does.
        test::driveUntilDecided(main, start(main, lib2.installer().setCancellationDisposition(disposition, run)));
        onMain([&] {
            lib2.install(model("CM-e"), true, true);  // queued behind the running C
            lib2.installTask()->cancel();
        });
        finishInstallation();
        // The server is still holding the body, so a new close shows that cancelling dropped the
        // connection and did not wait for the transfer to end.
        test::driveUntil(main, [&] { return server.peerCloses() > closes; });
        onMain([&] {
            if (disposition == Disposition::pauseByUser) {
                // How much of the held file reached the disk varies between runs. The expected
                // fraction is therefore read from staging, with 0.25 as the lower bound.
                const LocalModelState paused = LocalModelState::paused(*ManagedModelInstaller::resumableProgress(model("CM-c"), root));
                EXPECT_EQ(lib2.states().at("CM-c"), paused);
                EXPECT_GE(*paused.fraction(), 0.25);
                // The paused C still holds the slot, so E keeps waiting. After a discard the slot
                // is free and E is started, as checked further down.
                EXPECT_EQ(lib2.queuePosition(model("CM-e")), 1u);
                // A report of the settled run arrives late: it changes nothing.
                auto handlers = lib2.installationHandlers(model("CM-c"), run, std::make_shared<LocalModelTransferEstimator>());
                handlers.progress(0.6);
                handlers.stage(LocalModelInstallStage::registering());
                EXPECT_EQ(lib2.states().at("CM-c"), paused);
                EXPECT_FALSE(lib2.transferProgressByModelID().contains("CM-c"));
                EXPECT_FALSE(lib2.installStageByModelID().contains("CM-c"));
            } else {
                EXPECT_EQ(lib2.states().at("CM-c"), LocalModelState::notInstalled());
            }
        });
        if (disposition == Disposition::discard) {
            // The next queued model starts once its acknowledgement is on record (and, not being
            // served, fails at once).
            test::driveUntil(main, [&] {
                return onMainValue([&] { return lib2.activeInstallationModelID() == "CM-e" || lib2.states().at("CM-e").kind() == LocalModelState::Case::failed; });
            }, 20s);
            finishInstallation();
        }
    }
    server.release("/CM-c/sub/c.bin");
}

TEST_F(CuratedLocalModelLibraryQueueTests, ALibraryDestroyedMidDownloadIsNeverTouchedAgainAndAuxiliaryEntriesLastAsLongAsTheirWork) {
    serve("CM-a", 150);
    auto& lib = make();
    onMain([&] { lib.install(model("CM-a"), true, true); });
    test::driveUntil(main, [&] { return server.waitUntilHeld("/CM-a/sub/c.bin", 0ms); }, 20s);
    // Destroyed in a main job, where the library's state is otherwise used, while the server still
    // holds the transfer open.
    onMain([&] { library.reset(); });
    server.release("/CM-a/sub/c.bin");
    // The cancelled run ends without its library; whatever still arrives finds nobody.
    const auto quiet = std::chrono::steady_clock::now() + 500ms;
    // No library is left to observe, so main is simply driven for half a second to let late jobs
    // arrive. A job that touched the destroyed library would run in this window.
    test::driveUntil(main, [&] { return std::chrono::steady_clock::now() > quiet; }, 5s);

    auto& next = make();
    bool sawItself = false;
    onMain([&] {
        next.performAuxiliaryTask([&]() -> Task<void> {
            // Checked from inside the work: its entry is still listed while it runs. The entry
            // also exists as soon as the call returns and is gone once the work has ended.
            sawItself = next.auxiliaryTasks().size() == 1;
            co_return;
        });
        EXPECT_EQ(next.auxiliaryTasks().size(), 1u);
    });
    test::driveUntil(main, [&] { return onMainValue([&] { return next.auxiliaryTasks().empty(); }); });
    EXPECT_TRUE(sawItself);
}

// A child library runs A with B queued while B's acknowledgement is held open, and is killed at a
// named point; a new library then reads what the child left.
class CuratedLocalModelLibraryQueueCrashTests : public CuratedLocalModelLibraryQueueTests {
protected:
    // Leaves the disk as a kill at the given hook point would. The server runs in the parent and
    // holds A's body, so A is still unfinished when the child dies.
    void killChildAt(const std::string& point) {
        serve("CM-a", 150);
        test::ForkedChild child([&](const test::ChildReport& report) {
            // The child needs its own executor and pool, because fork() copies the calling thread
            // alone and the parent's worker threads do not exist here.
            TestExecutor childMain;
            ThreadPool childPool{2};
            auto o = options();
            // Atomic because the installer's hook may run on a pool thread while the child's main
            // thread polls it.
            std::atomic<bool> journalSaved{false};
            o.installer = childInstaller(childPool, childMain, [&](std::string_view reached) {
                if (reached == "journal saved") journalSaved = true;
            });
            o.testHook = [&](std::string_view reached) {
                // Reports to the parent and stops there, so nothing after the named point is
                // written before the kill.
                if (reached == point) report.reachedAndWait();
            };
            std::unique_ptr<Library> childLibrary;
            test::runAsJob(childMain, [&] {
                childLibrary = std::make_unique<Library>(childMain, childPool, std::move(o));
                childLibrary->install(model("CM-a"), true, true);
            });
            // A's journal is on disk before B is queued behind it.
            test::driveUntil(childMain, [&] { return journalSaved.load(); }, 20s);
            test::runAsJob(childMain, [&] { childLibrary->install(model("CM-b"), true, true); });
            // The condition is false on purpose: it keeps the child's executor running so that the
            // acknowledgement can progress to the hook point while the parent waits.
            test::driveUntil(childMain, [] { return false; }, 20s);
        });
        ASSERT_EQ(child.waitForReport(), "x") << point;
        EXPECT_TRUE(child.killAndReap());
        server.release("/CM-a/sub/c.bin");
    }
};

TEST_F(CuratedLocalModelLibraryQueueCrashTests, AKillBeforeTheRecordDropsTheQueuedModelSilently) {
    killChildAt("queue saved");
    // Shows that the kill came after the queue file was written. The empty queue below is then the
    // result of restoring and not of a save that did not happen.
    ASSERT_EQ(ManagedModelDownloadQueueStore::load(root).size(), 1u);
    auto& lib = make();
    onMain([&] {
        EXPECT_TRUE(lib.downloadQueue().empty());
        EXPECT_EQ(lib.downloadQueueNotice(), std::nullopt);
        // The expected state borrows the actual fraction, so just the kind of state is tested; the
        // bytes on disk at the kill vary.
        EXPECT_EQ(lib.states().at("CM-a"), LocalModelState::waitingForNetwork(lib.states().at("CM-a").fraction().value_or(0)));
    });
    // Restoring also rewrites the file, so the dropped item does not return with a later library.
    EXPECT_TRUE(ManagedModelDownloadQueueStore::load(root).empty());
}

TEST_F(CuratedLocalModelLibraryQueueCrashTests, AKillAfterTheRecordKeepsTheQueuedModelBehindTheInterruptedOne) {
    // Killed one step later than in the test above, with B's acknowledgement on disk. That record
    // alone decides whether the restored item is kept.
    killChildAt("acknowledgement recorded");
    auto& lib = make();
    onMain([&] {
        EXPECT_EQ(lib.queuePosition(model("CM-b")), 1u);
        EXPECT_EQ(idOf(lib.blockingDownloadModel()), "CM-a");
        // Neither model starts by itself after the restart: A is interrupted and holds the slot,
        // and B waits behind it.
        EXPECT_EQ(lib.activeInstallationModelID(), std::nullopt);
    });
}

}  // namespace
}  // namespace korvel
