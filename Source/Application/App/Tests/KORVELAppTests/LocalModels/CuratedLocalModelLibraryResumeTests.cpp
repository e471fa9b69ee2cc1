/*
 * Drives a model library through interrupted downloads and checks when it resumes them, from which
 * byte, and what it leaves in memory and in the journal on disk. A typical test stages partial
 * bytes and a journal, builds a library over that folder, calls it on the main executor and then
 * advances that executor's time by hand. In-memory states are read inside jobs on main, while
 * journals and preferences are reloaded from disk, so both sides of a change are compared. The
 * disk must be arranged before the library is made, because the library takes its first states
 * from it.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Support/CuratedLibraryFixture.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::JobState;
using test::Library;
using namespace std::chrono_literals;

// A continuous clock the test moves by hand, as a suspend of the machine would.
struct ManualContinuousClock {
    // Held through a shared pointer so that the clock handed to a library and this struct read the
    // same number; a plain member would be copied into the closure and later jumps would go
    // unseen.
    std::shared_ptr<std::atomic<std::int64_t>> nanoseconds = std::make_shared<std::atomic<std::int64_t>>(0);
    ContinuousClock clock() const {
        return ContinuousClock([reading = nanoseconds] { return ContinuousClock::duration(reading->load()); });
    }
    // Adds ticks of the clock's own duration, the unit in which clock() reads them back. It can be
    // const because only the shared number changes, not the pointer.
    void jump(ContinuousClock::duration by) const { *nanoseconds += by.count(); }
};

// Refuses every removal, as a folder the user may not change would.
class RefusingRemovals final : public FileManager {
public:
    // Throws before anything on disk is touched, so the item is still there afterwards.
    void removeItem(const fs::path& path) override { throw FileError("remove", path, EACCES); }
};

// A task that stands for an installation or retry in progress; it never runs.
LocalModelLibraryTask idleTask(Executor& executor) {
    // The lambda captures nothing, so the coroutine may outlive the temporary closure that made
    // it.
    return LocalModelLibraryTask(executor, []() -> Task<void> { co_return; }());
}

// Adds helpers that put a download into a chosen interrupted state. The model ids differ in what
// they have: CM-a to CM-c are served and acknowledged, CM-d is only acknowledged, and CM-e gets
// neither here.
class CuratedLocalModelLibraryResumeTests : public test::CuratedLibraryFixture {
protected:
    CuratedLocalModelLibraryResumeTests() {
        for (const char* id : {"CM-a", "CM-b", "CM-c"}) serve(id);
        for (const char* id : {"CM-a", "CM-b", "CM-c", "CM-d"}) acknowledge(id);
    }

    template <class F>
    auto onMainValue(F work) {
        // Returns the result of the job, which lets a polling condition outside main read library
        // state without touching it from the wrong place.
        return test::runAsJob(main, std::move(work));
    }
    // An interrupted download with the first 50 bytes of "a.bin" staged (as served) and the
    // journal as given.
    void interrupted(const std::string& id, JobState state, std::int64_t retryCount = 0, bool automaticResume = true,
                     std::optional<std::string> lastError = std::nullopt) {
        // The content depends on the last letter of the id, so the staged half is a true prefix of
        // what the server sends. With 400 bytes in the whole model, these 50 give the progress 50
        // / 400 = 0.125 that the tests expect.
        test::writeFile(test::stagingFolder(model(id), root) / "a.bin", test::servedBytes(100, id.back()).substr(0, 50));
        journal(id, state, std::move(lastError));
        // The record is written first and then loaded again to set the two fields that journal()
        // does not take. The load is dereferenced at once, so the journal call before it must have
        // succeeded.
        auto job = *ManagedModelDownloadJournal::load(model(id), root);
        job.retryCount = retryCount;
        job.automaticResumeEnabled = automaticResume;
        ManagedModelDownloadJournal::save(job, root);
    }
    // Loads from disk on every call, so a test sees what a restarted application would find and
    // not what the library holds in memory.
    std::optional<ManagedModelDownloadJob> journalOf(const std::string& id) const { return ManagedModelDownloadJournal::load(model(id), root); }
    Library::Options watching() {
        // With monitoring on, what the test reports through the monitor reaches the library; the
        // tests that use plain options() call networkPathDidChange themselves when they need it.
        auto o = options();
        o.monitorConnectivity = true;
        return o;
    }
    // Replaces one entry in a copy of the map and hands the whole map back. The journal keeps its
    // old state, which lets a test make memory and disk disagree on purpose.
    void setState(Library& lib, const std::string& id, LocalModelState state) {
        auto states = lib.states();
        states.insert_or_assign(id, std::move(state));
        lib.setStates(std::move(states));
    }
};

// The delay is 2 to the power of retryCount in seconds, capped at 32: a count of 3 gives 8, and 5,
// 6 and 7 all give 32. A delay asked for by the server counts only when it is longer, so 120
// replaces 1 but 0.5 does not.
TEST_F(CuratedLocalModelLibraryResumeTests, TheBackOffDoublesUpToThirtyTwoSecondsAndStopsAfterEightFailures) {
    struct Case {
        std::int64_t retryCount;
        std::optional<double> serverRetryAfter;
        double delay;
    };
    for (const Case& c : {Case{0, {}, 1}, Case{1, {}, 2}, Case{2, {}, 4}, Case{3, {}, 8}, Case{4, {}, 16}, Case{5, {}, 32}, Case{6, {}, 32},
                          Case{7, {}, 32}, Case{0, 120, 120}, Case{0, 0.5, 1}}) {
        SCOPED_TRACE(std::to_string(c.retryCount) + " / " + std::to_string(c.serverRetryAfter.value_or(-1)));
        // Starts with an error on record so that the check for an empty lastError below proves
        // that scheduling clears it.
        interrupted("CM-c", JobState::waitingForNetwork, c.retryCount, true, "The model server returned HTTP 503.");
        // A new library for each case, made after the journal was rewritten, so no retry or state
        // carries over from the case before.
        auto& lib = make();
        onMain([&] {
            lib.scheduleAutomaticResume(model("CM-c"), c.serverRetryAfter);
            // The state carries the wall-clock time of the retry, and the journal must hold the
            // same time in nextRetryAt.
            EXPECT_EQ(lib.states().at("CM-c"), LocalModelState::retryScheduled(0.125, clock.addingSeconds(c.delay)));
            EXPECT_TRUE(lib.retryTask());
        });
        const auto job = journalOf("CM-c");
        ASSERT_TRUE(job);
        EXPECT_EQ(job->state, JobState::retryScheduled);
        EXPECT_EQ(job->nextRetryAt, clock.addingSeconds(c.delay));
        EXPECT_EQ(job->lastError, std::nullopt);
        // Scheduling is not itself a failure, so the count stays as it was. If it rose here, the
        // delays would double too early and the limit of eight would be reached too soon.
        EXPECT_EQ(job->retryCount, c.retryCount);
        EXPECT_EQ(job->retainedBytes, 50);
    }

    const std::string exhausted = "Automatic retry stopped after repeated failures. Select Resume to try again.";
    // Seven failures still earn a 32 second delay, but with eight on record no retry is scheduled
    // and the user has to act.
    interrupted("CM-c", JobState::waitingForNetwork, 8);
    auto& lib = make();
    onMain([&] {
        lib.scheduleAutomaticResume(model("CM-c"), std::nullopt);
        EXPECT_EQ(lib.states().at("CM-c"), LocalModelState::failed(exhausted));
        EXPECT_FALSE(lib.retryTask());
    });
    // The journal moves to needsAttention, a state that the automatic search for a download to
    // resume passes over.
    EXPECT_EQ(journalOf("CM-c")->state, JobState::needsAttention);
    EXPECT_EQ(journalOf("CM-c")->lastError, exhausted);
}

// Each case spoils a single condition and leaves the others in order, so a refusal can only come
// from that one. The first four act on the live library, the last two on what is on disk before it
// is made.
TEST_F(CuratedLocalModelLibraryResumeTests, NoRetryIsScheduledWhileAnythingForbidsIt) {
    struct Case {
        const char* name;
        std::function<void(Library&)> arrange;
        bool automaticResumeInJournal = true;
        bool termsOnRecord = true;
    };
    const std::vector<Case> cases{
        {"network unavailable", [](Library& lib) { lib.networkPathDidChange(false); }},
        {"an installation runs", [&](Library& lib) { lib.setInstallTask(idleTask(main)); }},
        {"another retry", [&](Library& lib) { lib.setRetryTask(idleTask(main)); }},
        {"preference off", [](Library& lib) { lib.setAutomaticallyResumesInterruptedDownloads(false); }},
        {"journal off", [](Library&) {}, false},
        {"no terms", [](Library&) {}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the acknowledgements of the constructor and of earlier rounds, then restores them
        // for the other models. In the last case CM-c is therefore the only one of the four
        // without terms.
        fs::remove_all(folder / "Compliance");
        for (const char* id : {"CM-a", "CM-b", "CM-d"}) acknowledge(id);
        if (c.termsOnRecord) acknowledge("CM-c");
        interrupted("CM-c", JobState::waitingForNetwork, 0, c.automaticResumeInJournal);
        auto& lib = make();
        onMain([&] {
            c.arrange(lib);
            // Read after the arrangement, because one case has already put a retry in place. The
            // check is that this very task stays, not that there is none.
            const auto retry = lib.retryTask();
            const LocalModelState before = lib.states().at("CM-c");
            lib.scheduleAutomaticResume(model("CM-c"), std::nullopt);
            EXPECT_EQ(lib.states().at("CM-c"), before);
            EXPECT_EQ(lib.retryTask(), retry);
            // Takes back the idle tasks that an arrangement may have set, as nothing would ever
            // finish and clear them.
            lib.setInstallTask(std::nullopt);
            lib.setRetryTask(std::nullopt);
        });
        EXPECT_NE(journalOf("CM-c")->state, JobState::retryScheduled);
    }
}

TEST_F(CuratedLocalModelLibraryResumeTests, ARetryWaitsOnTheContinuousClockAndYieldsToAnotherInstallation) {
    interrupted("CM-c", JobState::waitingForNetwork);
    auto& lib = make();
    onMain([&] { lib.scheduleAutomaticResume(model("CM-c"), std::nullopt); });
    // The task is set only after the retry was scheduled, since scheduling would have been refused
    // with an installation present. The retry therefore meets the other installation when it
    // fires.
    onMain([&] { lib.setInstallTask(idleTask(main)); });
    // The first delay is 1 s, so at 999 ms the retry is still pending and one more millisecond
    // fires it.
    main.advance(999ms);
    onMain([&] { EXPECT_EQ(lib.states().at("CM-c").kind(), LocalModelState::Case::retryScheduled); });
    main.advance(1ms);
    onMain([&] {
        // The retry gives way by returning to the waiting state with its progress kept, and clears
        // its own task so that a later one can be scheduled.
        EXPECT_EQ(lib.states().at("CM-c"), LocalModelState::waitingForNetwork(0.125));
        EXPECT_FALSE(lib.retryTask());
        lib.setInstallTask(std::nullopt);
    });

    // A suspend of 40 s: the retry of 32 s fires after the slice in which the machine woke.
    interrupted("CM-c", JobState::waitingForNetwork, 5);
    // This clock does not follow the executor: advancing main by 3 s leaves it at zero, and only
    // jump() moves it. That separates the time the process ran from the time that passed.
    const ManualContinuousClock manual;
    auto o = options();
    o.continuousClock = manual.clock();
    auto& suspended = make(std::move(o));
    onMain([&] { suspended.scheduleAutomaticResume(model("CM-c"), std::nullopt); });
    main.advance(3s);
    // After 3 s of executor time nothing fires, since the continuous clock still shows no progress
    // towards the 32 s.
    onMain([&] { EXPECT_EQ(suspended.states().at("CM-c").kind(), LocalModelState::Case::retryScheduled); });
    manual.jump(40s);
    // The jump alone wakes nobody. The retry sleeps in short slices and looks at the clock after
    // each, so one more second of executor time is enough to notice that 40 s is past 32 s.
    main.advance(1s);
    onMain([&] {
        EXPECT_EQ(suspended.activeInstallationModelID(), "CM-c");
        EXPECT_EQ(suspended.states().at("CM-c"), LocalModelState::downloading(0.125));
    });
    finishInstallation();
    onMain([&] { EXPECT_TRUE(suspended.isInstalled("CM-c")); });
}

TEST_F(CuratedLocalModelLibraryResumeTests, ANetworkLossWaitsWithTheBytesKeptAndTheReturnResumesFromThem) {
    // The server holds sub/c.bin after 150 bytes, which gives a fixed point in the middle of the
    // download.
    serve("CM-a", 150);
    auto& lib = make(watching());
    onMain([&] { lib.install(model("CM-a"), true, true); });
    // The wait of 0 ms only asks whether the request is held. Main has to keep running between the
    // questions, as the download needs it to get that far.
    test::driveUntil(main, [&] { return server.waitUntilHeld("/CM-a/sub/c.bin", 0ms); }, 20s);
    const fs::path partial = test::stagingFolder(model("CM-a"), root) / "sub/c.bin";
    // The server having sent the bytes does not mean they are on disk. Waiting for the file size
    // makes the count exact: 100 bytes of finished files plus 150 here, 250 of 400.
    test::driveUntil(main, [&] { return fs::exists(partial) && fs::file_size(partial) == 150; }, 20s);
    onMain([&] {
        monitor->report(false);
        // The state changes within the report itself, before the running installation has had a
        // chance to stop.
        EXPECT_EQ(lib.states().at("CM-a"), LocalModelState::waitingForNetwork(250.0 / 400.0));
        EXPECT_FALSE(lib.networkAvailable());
    });
    finishInstallation();
    onMain([&] {
        // The installation has now ended because of the loss, and its ending must not overwrite
        // the waiting state with a failure or schedule a retry while the network is away.
        EXPECT_EQ(lib.states().at("CM-a"), LocalModelState::waitingForNetwork(250.0 / 400.0));
        EXPECT_FALSE(lib.retryTask());
    });
    auto job = journalOf("CM-a");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, JobState::waitingForNetwork);
    EXPECT_EQ(job->lastError, "The network connection is unavailable.");
    // A lost network does not count as a failed attempt, so the next delay starts again at 1 s.
    EXPECT_EQ(job->retryCount, 0);
    EXPECT_EQ(job->retainedBytes, 250);

    // The hold is lifted before the network returns, otherwise the resumed request would be
    // stopped at the same place.
    server.release("/CM-a/sub/c.bin");
    // Counted before the resume, so that the requests of the first attempt can be told from those
    // that follow.
    const std::size_t before = server.requests().size();
    onMain([&] {
        monitor->report(true);
        EXPECT_EQ(lib.states().at("CM-a"), LocalModelState::retryScheduled(250.0 / 400.0, clock.addingSeconds(1)));
    });
    main.advance(1s);
    onMain([&] { EXPECT_EQ(lib.activeInstallationModelID(), "CM-a"); });
    finishInstallation();
    onMain([&] { EXPECT_TRUE(lib.isInstalled("CM-a")); });
    const auto requests = server.requests();
    // Exactly one request follows: finished files are not fetched again, and the range starts at
    // byte 150, the size of the partial file.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().path, "/CM-a/sub/c.bin");
    EXPECT_EQ(requests.back().header("Range"), "bytes=150-");
}

TEST_F(CuratedLocalModelLibraryResumeTests, TheFirstEligibleDownloadSkipsPausesAndAttentionAndWaitsForPendingWork) {
    interrupted("CM-a", JobState::pausedByUser);
    interrupted("CM-b", JobState::needsAttention, 0, true, "Disk trouble.");
    interrupted("CM-c", JobState::waitingForNetwork);
    interrupted("CM-d", JobState::waitingForNetwork);
    auto& lib = make();
    onMain([&] {
        // An installation in progress blocks the search altogether, even though CM-c and CM-d are
        // both eligible.
        lib.setInstallTask(idleTask(main));
        lib.resumeFirstEligibleDownload();
        EXPECT_FALSE(lib.retryTask());
        lib.setInstallTask(std::nullopt);

        lib.resumeFirstEligibleDownload();
        EXPECT_EQ(lib.states().at("CM-a"), LocalModelState::paused(0.125));
        EXPECT_EQ(lib.states().at("CM-b"), LocalModelState::failed("Disk trouble."));
        // CM-a is paused by the user and CM-b needs attention, so CM-c is the first that
        // qualifies. CM-d qualifies as well but has to wait, because one retry is pending at a
        // time.
        EXPECT_EQ(lib.states().at("CM-c").kind(), LocalModelState::Case::retryScheduled);
        EXPECT_EQ(lib.states().at("CM-d"), LocalModelState::waitingForNetwork(0.125));
        // A retry is pending: nothing more.
        const auto retry = lib.retryTask();
        lib.resumeFirstEligibleDownload();
        EXPECT_EQ(lib.retryTask(), retry);
        EXPECT_EQ(lib.states().at("CM-d"), LocalModelState::waitingForNetwork(0.125));
    });
}

// The five downloads cover a scheduled retry, a user pause, a failure, a plain wait and one that
// memory shows as running, to prove that the journal rewrite does not depend on the state.
TEST_F(CuratedLocalModelLibraryResumeTests, ThePreferenceRewritesEveryJournalAndOnResumesTheFirstEligibleDownload) {
    interrupted("CM-a", JobState::waitingForNetwork);
    interrupted("CM-b", JobState::pausedByUser);
    interrupted("CM-c", JobState::needsAttention, 0, true, "Disk trouble.");
    interrupted("CM-d", JobState::waitingForNetwork);
    interrupted("CM-e", JobState::waitingForNetwork);
    auto& lib = make();
    onMain([&] {
        lib.scheduleAutomaticResume(model("CM-a"), std::nullopt);
        // Only memory says that CM-e is downloading; its journal still says that it waits.
        setState(lib, "CM-e", LocalModelState::downloading(0.5));
        lib.setAutomaticallyResumesInterruptedDownloads(false);
        // Turning the preference off cancels the pending retry at once and puts CM-a back to
        // waiting, so no countdown remains for something that will not happen.
        EXPECT_FALSE(lib.retryTask());
        EXPECT_EQ(lib.states().at("CM-a"), LocalModelState::waitingForNetwork(0.125));
        EXPECT_FALSE(lib.automaticallyResumesInterruptedDownloads());
    });
    // Read through a newly opened store, which shows that the value reached the disk.
    EXPECT_EQ(reopenedDefaults()->boolean(Library::automaticResumeKey), false);
    const std::vector<std::pair<const char*, JobState>> off{{"CM-a", JobState::waitingForNetwork},
                                                           {"CM-b", JobState::pausedByUser},
                                                           {"CM-c", JobState::needsAttention},
                                                           {"CM-d", JobState::waitingForNetwork},
                                                           {"CM-e", JobState::waitingForNetwork}};
    for (const auto& [id, state] : off) {
        SCOPED_TRACE(id);
        const auto job = journalOf(id);
        ASSERT_TRUE(job);
        // The job states survive the rewrite. The flag, the error text and the retry time change,
        // and even the earlier "Disk trouble." of CM-c is replaced.
        EXPECT_EQ(job->state, state);
        EXPECT_FALSE(job->automaticResumeEnabled);
        EXPECT_EQ(job->lastError, "Automatic resume is disabled in Settings.");
        EXPECT_EQ(job->nextRetryAt, std::nullopt);
    }
    onMain([&] {
        // Off: nothing resumes, whatever the network says.
        lib.networkPathDidChange(true);
        EXPECT_FALSE(lib.retryTask());
        // Ends the invented download before the preference returns, so that no model appears to be
        // running when the library looks for one to resume.
        setState(lib, "CM-e", LocalModelState::waitingForNetwork(0.125));
        lib.setAutomaticallyResumesInterruptedDownloads(true);
        EXPECT_TRUE(lib.retryTask());
        // CM-a comes first among the waiting downloads and gets the one retry; the others only
        // have their journals switched back on.
        EXPECT_EQ(lib.states().at("CM-a").kind(), LocalModelState::Case::retryScheduled);
    });
    EXPECT_EQ(reopenedDefaults()->boolean(Library::automaticResumeKey), true);
    for (const auto& [id, state] : off) {
        SCOPED_TRACE(id);
        const auto job = journalOf(id);
        EXPECT_TRUE(job->automaticResumeEnabled);
        // The disabled message is removed from every journal, including those that are not resumed
        // now.
        EXPECT_EQ(job->lastError, std::nullopt);
    }
    EXPECT_EQ(journalOf("CM-a")->state, JobState::retryScheduled);
}

TEST_F(CuratedLocalModelLibraryResumeTests, PausingTheAutomaticResumeTurnsOnlyAWaitingDownloadIntoAUserPause) {
    interrupted("CM-c", JobState::waitingForNetwork);
    interrupted("CM-d", JobState::waitingForNetwork);
    auto& lib = make();
    onMain([&] {
        setState(lib, "CM-d", LocalModelState::downloading(0.3));
        // The journal of CM-d says waiting but memory says downloading, and memory decides: the
        // call leaves both as they are.
        lib.pauseAutomaticResume(model("CM-d"));
        EXPECT_EQ(lib.states().at("CM-d"), LocalModelState::downloading(0.3));

        lib.scheduleAutomaticResume(model("CM-c"), std::nullopt);
        lib.pauseAutomaticResume(model("CM-c"));
        // The retry is cancelled and the download becomes a user pause with its progress intact.
        EXPECT_EQ(lib.states().at("CM-c"), LocalModelState::paused(0.125));
        EXPECT_FALSE(lib.retryTask());
    });
    EXPECT_EQ(journalOf("CM-d")->state, JobState::waitingForNetwork);
    const auto job = journalOf("CM-c");
    EXPECT_EQ(job->state, JobState::pausedByUser);
    // The flag goes off together with the state, so the journal itself also forbids an automatic
    // resume after a restart.
    EXPECT_FALSE(job->automaticResumeEnabled);
    EXPECT_EQ(job->nextRetryAt, std::nullopt);
    // The retry never fires.
    main.advance(5s);
    // The retry was due after 1 s, so 5 s would have shown one that had survived the pause.
    onMain([&] { EXPECT_EQ(lib.states().at("CM-c"), LocalModelState::paused(0.125)); });
}

TEST_F(CuratedLocalModelLibraryResumeTests, CancelAndPauseGoThroughTheRunAndLeaveAScheduledRetryAsTheySay) {
    auto& lib = make();
    onMain([&] {
        const auto states = lib.states();
        // With nothing running, a cancel must leave every state alone.
        lib.cancelInstallation();
        EXPECT_EQ(lib.states(), states);
    });
    // Lets any side task started by the idle cancel finish, so that it cannot mix with the
    // installations below.
    test::driveUntil(main, [&] { return onMainValue([&] { return lib.auxiliaryTasks().empty(); }); });

    // Mid-download: nothing of A is left, and the queued B starts.
    serve("CM-a", 150);
    onMain([&] {
        lib.install(model("CM-a"), true, true);
        lib.install(model("CM-b"), true, true);
    });
    test::driveUntil(main, [&] { return server.waitUntilHeld("/CM-a/sub/c.bin", 0ms); }, 20s);
    onMain([&] { lib.cancelInstallation(); });
    // The cancel only asks the run to stop. The state settles after the run has ended and its
    // files were removed, so the test polls for it.
    test::driveUntil(main, [&] { return onMainValue([&] { return lib.states().at("CM-a") == LocalModelState::notInstalled(); }); }, 20s);
    // A cancel drops both the staged bytes and the journal, in contrast to the pause further down,
    // which keeps them.
    EXPECT_FALSE(fs::exists(test::stagingFolder(model("CM-a"), root)));
    EXPECT_FALSE(journalOf("CM-a"));
    test::driveUntil(main, [&] { return onMainValue([&] { return lib.isInstalled("CM-b"); }); }, 20s);

    // Pause mid-download keeps the bytes; pause with only a retry cancels the retry.
    onMain([&] { lib.install(model("CM-a"), true, true); });
    test::driveUntil(main, [&] { return server.waitUntilHeld("/CM-a/sub/c.bin", 0ms); }, 20s);
    const fs::path partial = test::stagingFolder(model("CM-a"), root) / "sub/c.bin";
    test::driveUntil(main, [&] { return fs::exists(partial) && fs::file_size(partial) == 150; }, 20s);
    onMain([&] { lib.pauseInstallation(); });
    finishInstallation();
    // The paused progress counts the partial file too: 100 + 150 of 400 bytes.
    onMain([&] { EXPECT_EQ(lib.states().at("CM-a"), LocalModelState::paused(250.0 / 400.0)); });
    EXPECT_EQ(journalOf("CM-a")->state, JobState::pausedByUser);

    interrupted("CM-c", JobState::waitingForNetwork);
    auto& retrying = make();
    onMain([&] {
        retrying.scheduleAutomaticResume(model("CM-c"), std::nullopt);
        const LocalModelState scheduled = retrying.states().at("CM-c");
        retrying.pauseInstallation();
        EXPECT_FALSE(retrying.retryTask());
        // With only a retry pending, pauseInstallation cancels the task but does not touch the
        // state. Turning it into a user pause is what pauseAutomaticResume does.
        EXPECT_EQ(retrying.states().at("CM-c"), scheduled);
    });
    server.release("/CM-a/sub/c.bin");
}

TEST_F(CuratedLocalModelLibraryResumeTests, DiscardRemovesAnInterruptedDownloadOnlyAndReportsAFailedRemoval) {
    installOnDisk("CM-b");
    interrupted("CM-c", JobState::pausedByUser);
    auto& lib = make();
    onMain([&] {
        setState(lib, "CM-d", LocalModelState::downloading(0.2));
        // One is downloading, one is installed and one was never started. None of them is an
        // interrupted download, so the discard must leave all three alone.
        for (const char* id : {"CM-d", "CM-b", "CM-e"}) {
            const LocalModelState before = lib.states().at(id);
            lib.discardPausedInstallation(model(id));
            EXPECT_EQ(lib.states().at(id), before) << id;
        }
        // The refusals come before any removal task is started, not from within one.
        EXPECT_TRUE(lib.auxiliaryTasks().empty());
        setState(lib, "CM-d", LocalModelState::notInstalled());
        // A is queued behind the paused C and starts once C is gone.
        lib.install(model("CM-a"), true, true);
        // Positions count from 1, so this is the first in the queue.
        EXPECT_EQ(lib.queuePosition(model("CM-a")), 1u);
        lib.discardPausedInstallation(model("CM-c"));
    });
    test::driveUntil(main, [&] { return onMainValue([&] { return lib.states().at("CM-c") == LocalModelState::notInstalled(); }); });
    EXPECT_FALSE(fs::exists(test::stagingFolder(model("CM-c"), root)));
    // The journal lies beside the staging folder under its own name, so removing the folder alone
    // would leave it behind.
    EXPECT_FALSE(fs::exists(root / (".download-CM-c-" + *model("CM-c").revision + ".json")));
    onMain([&] { EXPECT_EQ(lib.activeInstallationModelID(), "CM-a"); });
    finishInstallation();

    interrupted("CM-c", JobState::pausedByUser);
    RefusingRemovals refusing;
    auto o = options();
    o.fileManager = &refusing;
    auto& refused = make(std::move(o));
    std::string expected;
    try {
        // Makes the same failing call on the same path to obtain the expected text, so the test
        // does not depend on how the system words the error.
        refusing.removeItem(test::stagingFolder(model("CM-c"), root));
    } catch (...) {
        expected = errorDescription(std::current_exception());
    }
    onMain([&] { refused.discardPausedInstallation(model("CM-c")); });
    // The removal runs as an auxiliary task, so its result may be read only once that list is
    // empty.
    test::driveUntil(main, [&] { return onMainValue([&] { return refused.auxiliaryTasks().empty(); }); });
    onMain([&] {
        // A failed removal shows both on the model and as the library's general message, and the
        // staged bytes remain.
        EXPECT_EQ(refused.states().at("CM-c"), LocalModelState::failed(expected));
        EXPECT_EQ(refused.errorMessage(), expected);
    });
    EXPECT_TRUE(fs::exists(test::stagingFolder(model("CM-c"), root)));
}

TEST_F(CuratedLocalModelLibraryResumeTests, FinishingTheFactoryResetNeedsTheHeldLeaseAndStartsNothing) {
    interrupted("CM-c", JobState::waitingForNetwork);
    auto& lib = make();
    const UUID lease = UUID::random();
    onMain([&] {
        lib.setFactoryResetLease(lease);
        // A lease other than the held one is ignored, so a stale caller cannot end a reset that
        // belongs to someone else.
        lib.finishFactoryReset(UUID::random());
        EXPECT_EQ(lib.factoryResetLease(), lease);
        EXPECT_TRUE(lib.isLibraryMaintenanceInProgress());
        lib.finishFactoryReset(lease);
        EXPECT_FALSE(lib.isLibraryMaintenanceInProgress());
    });
    // Two seconds is longer than the first delay of 1 s, so a retry started by the end of the
    // reset would have fired by now.
    main.advance(2s);
    onMain([&] {
        EXPECT_FALSE(lib.installTask());
        EXPECT_FALSE(lib.retryTask());
        EXPECT_EQ(lib.states().at("CM-c"), LocalModelState::waitingForNetwork(0.125));
    });
}

TEST_F(CuratedLocalModelLibraryResumeTests, AfterAKillMidDownloadOnlyTheMissingTailIsFetched) {
    serve("CM-a", 150);
    // The child gets a copy of the memory but only the thread that forked, so it builds its own
    // executor, pool and installer. The server stays in the parent and serves both processes.
    test::ForkedChild child([&](const test::ChildReport& report) {
        TestExecutor childMain;
        ThreadPool childPool{2};
        auto o = options();
        o.installer = childInstaller(childPool, childMain);
        // Declared outside the job because the library has to live on while the child drives the
        // download.
        std::unique_ptr<Library> childLibrary;
        test::runAsJob(childMain, [&] {
            childLibrary = std::make_unique<Library>(childMain, childPool, std::move(o));
            childLibrary->install(model("CM-a"), true, true);
        });
        const fs::path partial = test::stagingFolder(model("CM-a"), root) / "sub/c.bin";
        // Waits for the partial file to reach 150 bytes, which fixes the point at which the kill
        // happens.
        test::driveUntil(childMain, [&] { return fs::exists(partial) && fs::file_size(partial) == 150; }, 20s);
        report.reachedAndWait();
    });
    ASSERT_EQ(child.waitForReport(), "x");
    // A kill runs no destructors, so what the next library finds is only what had already been
    // written during the download.
    EXPECT_TRUE(child.killAndReap());
    server.release("/CM-a/sub/c.bin");

    // The server already counts the child's requests, so they are taken off here.
    const std::size_t before = server.requests().size();
    auto& lib = make(watching());
    onMain([&] {
        // There was no orderly stop, yet the new library shows a waiting download and takes its
        // progress from the bytes on disk.
        EXPECT_EQ(lib.states().at("CM-a"), LocalModelState::waitingForNetwork(250.0 / 400.0));
        monitor->report(true);
    });
    main.advance(999ms);
    // Even after a kill the resume waits the full first delay of 1 s from the network report.
    onMain([&] { EXPECT_FALSE(lib.installTask()); });
    main.advance(1ms);
    finishInstallation();
    onMain([&] { EXPECT_TRUE(lib.isInstalled("CM-a")); });
    // A finished installation removes its journal, otherwise the next start would take it for an
    // interrupted download.
    EXPECT_FALSE(journalOf("CM-a"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().path, "/CM-a/sub/c.bin");
    EXPECT_EQ(requests.back().header("Range"), "bytes=150-");
}

}  // namespace
}  // namespace korvel
