#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELPlatform/Async/Start.h"
#include "Support/LocalEndToEndFixture.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

// Archiving, deleting and recovering Sessions whose workers are real runtime processes, while a
// reply streams or the worker has just died.
class WorkspaceWorkerResetEndToEndTests : public test::LocalEndToEndFixture {
protected:
    // Ends workers like the default policy, but only 0.3 s after being asked: the exit of every
    // worker is confirmed late, with the process still running meanwhile.
    void confirmExitsLate() {
        workerPolicy.requestTermination = [](std::int32_t processID) {
            std::this_thread::sleep_for(300ms);
            return SessionWorkerLifecyclePolicy::killProcess(processID);
        };
    }

    // Watches one Session's workers and the ledger while the test drives: at most one worker of
    // the Session runs at any moment, no worker other than `allowed` starts, and no worker runs
    // while the ledger counts no model (the Session's is the only model loaded meanwhile).
    struct Watch {
        UUID sessionID;
        std::set<pid_t> allowed;
        std::set<pid_t> seen;
        bool checkLedger = true;
    };
    void sample(Watch& watch) {
        const auto snapshot = ledger();
        const std::vector<pid_t> live = workerProcesses(watch.sessionID);
        watch.seen.insert(live.begin(), live.end());
        EXPECT_LE(live.size(), 1u) << "two workers of one Session run at once";
        for (pid_t pid : live) {
            EXPECT_TRUE(watch.allowed.contains(pid)) << "a new worker started: " << pid;
            if (watch.checkLedger) {
                EXPECT_GT(snapshot.committedModelBytes, 0u) << "worker " << pid << " runs while the ledger counts no model";
            }
        }
    }
    void driveWatching(Watch& watch, const std::function<bool()>& settled, std::chrono::seconds limit) {
        driveInRealTime(
            [&] {
                sample(watch);
                return settled();
            },
            limit);
    }

    bool idle(const UUID& sessionID) {
        return onMain([&] {
            return !model->isRequestActive(sessionID) && model->activeRequestSessionIDs().empty() &&
                   model->stoppingRequestSessionIDs().empty() && !model->isSessionWorkerReleaseRunning(sessionID) &&
                   !model->runtimeRecoveryTasksBySession().contains(sessionID);
        });
    }

    // Archives a Session whose reply streams and checks what it leaves behind. With `hangWorker`
    // the worker is stopped (SIGSTOP, as one stuck in the kernel would be) before the archive, so
    // that only a Hard Stop can end the turn, and no call to it is answered.
    void archiveWhileStreaming(bool hangWorker = false) {
        const std::optional<UUID> created = createTinyModelSession();
        ASSERT_TRUE(created);
        const UUID sessionID = *created;
        streamUntilFirstText(sessionID);
        const std::vector<pid_t> streaming = workerProcesses(sessionID);
        ASSERT_EQ(streaming.size(), 1u);

        Watch watch{sessionID, {streaming.begin(), streaming.end()}, {}, true};
        if (hangWorker) {
            ASSERT_EQ(::kill(streaming.front(), SIGSTOP), 0);
        }
        const auto archivedAt = std::chrono::steady_clock::now();
        onMain([&] { model->archive(sessionID); });
        driveWatching(
            watch,
            [&] {
                const bool released = onMain([&] {
                    return !model->sessionRuntimeClients().contains(sessionID) && !model->loadedModelIDsBySession().contains(sessionID);
                });
                return released && idle(sessionID) && !processRuns(streaming.front()) && workerProcesses(sessionID).empty();
            },
            std::chrono::seconds(60));

        const auto releasedAfter = std::chrono::steady_clock::now() - archivedAt;
        const KORVELTurn answer = onMain([&] { return model->findSession(sessionID)->turns.back(); });
        const bool cancelled = answer.state == KORVELTurnState::cancelled;
        const bool hardStopped = answer.state == KORVELTurnState::failed && answer.errorCode == RuntimeErrorCode::hardStopped;
        EXPECT_TRUE(cancelled || hardStopped) << static_cast<int>(answer.state) << " " << answer.errorMessage.value_or("");
        if (hangWorker) {
            EXPECT_TRUE(hardStopped) << "a hung worker's turn ends by the archive's Hard Stop";
            // The Hard Stop follows the 3 s escalation, not the 30 s deadline of the calls the
            // hung worker never answers (dropping its queued requests among them).
            EXPECT_LT(releasedAfter, std::chrono::seconds(25)) << "the release waited for an unanswered call";
        }
        EXPECT_FALSE(answer.text.empty());
        onMain([&] {
            EXPECT_TRUE(model->findSession(sessionID)->isArchived);
            EXPECT_FALSE(model->sessionRuntimeClients().contains(sessionID));
            EXPECT_FALSE(model->loadedModelIDsBySession().contains(sessionID));
            EXPECT_TRUE(model->hardStopAvailableSessionIDs().empty());
        });
        const auto snapshot = ledger();
        EXPECT_EQ(snapshot.committedModelBytes, 0u);
        EXPECT_EQ(snapshot.pendingLoadBytes, 0u);
        EXPECT_EQ(snapshot.requestReservationBytes, 0u);

        // The turn with its partial answer reached the store.
        drivePersistenceToEnd();
        {
            CoreDataSessionRepository reader(KORVELStoragePaths::databaseURL(), false);
            const auto stored = reader.sessions();
            const auto found = std::find_if(stored.begin(), stored.end(), [&](const KORVELSession& s) { return s.id == sessionID; });
            ASSERT_NE(found, stored.end());
            EXPECT_TRUE(found->isArchived);
            ASSERT_EQ(found->turns.size(), 2u);
            EXPECT_EQ(found->turns[1].state, answer.state);
            EXPECT_EQ(found->turns[1].text, answer.text);
        }

        // Sending works again elsewhere, and the archived Session can be deleted.
        const std::optional<UUID> other = createTinyModelSession();
        ASSERT_TRUE(other);
        const KORVELTurn next = sendAndFinish(*other, "Again");
        EXPECT_EQ(next.state, KORVELTurnState::completed) << next.errorMessage.value_or("");
        onMain([&] {
            model->errorMessage.set(std::nullopt);
            model->deleteSession(sessionID);
            EXPECT_EQ(model->errorMessage(), std::nullopt);
        });
        driveInRealTime([&] { return onMain([&] { return model->findSession(sessionID) == nullptr && !model->isSessionWorkerReleaseRunning(sessionID); }); },
                        std::chrono::seconds(30));
    }
};

TEST_F(WorkspaceWorkerResetEndToEndTests, ArchivingWhileAReplyStreamsEndsTheTurnThenTheWorkerAndBlocksNothing) {
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        archiveWhileStreaming();
        if (HasFatalFailure()) return;
    }
}

TEST_F(WorkspaceWorkerResetEndToEndTests, ArchivingWhileTheStreamingWorkerHangsHardStopsItAtTheEscalationAndBlocksNothing) {
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        archiveWhileStreaming(true);
        if (HasFatalFailure()) return;
    }
}

TEST_F(WorkspaceWorkerResetEndToEndTests, ArchivingWithLateConfirmedExitsNeverLeavesAWorkerUncounted) {
    confirmExitsLate();
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        archiveWhileStreaming();
        if (HasFatalFailure()) return;
    }
}

// Two releases of one Session overlap while the first one's exit is confirmed late; a recovery
// run behind the second reloads the model. The second waits for the first, so the reloaded
// worker starts only after the first has exited and keeps its place in the ledger.
TEST_F(WorkspaceWorkerResetEndToEndTests, AReleaseBehindARunningOneWaitsForItsExitAndKeepsTheNextWorkerCounted) {
    confirmExitsLate();
    const std::optional<UUID> created = createTinyModelSession();
    ASSERT_TRUE(created);
    const UUID sessionID = *created;
    onMain([&] { model->prepare(tiny.model, sessionID, false); });
    driveInRealTime([&] { return onMain([&] { return model->isModelLoaded(tiny.modelID, sessionID); }); }, std::chrono::seconds(120));
    const std::vector<pid_t> first = workerProcesses(sessionID);
    ASSERT_EQ(first.size(), 1u);

    auto release = start(executor, model->releaseSessionWorker(sessionID, false));
    auto recovery = start(executor, model->performRuntimeRecoveryAfterInterruption(sessionID));
    driveInRealTime(
        [&] {
            const bool firstEnded = release.isDecided();
            for (pid_t pid : workerProcesses(sessionID)) {
                EXPECT_TRUE(firstEnded || pid == first.front()) << "worker " << pid << " started before the first one's exit was confirmed";
            }
            return release.isDecided() && recovery.isDecided();
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(release.wait());
    EXPECT_FALSE(processRuns(first.front()));

    const std::vector<pid_t> live = workerProcesses(sessionID);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_NE(live.front(), first.front());
    onMain([&] {
        EXPECT_TRUE(model->isModelLoaded(tiny.modelID, sessionID));
        EXPECT_TRUE(model->sessionRuntimeClients().contains(sessionID));
        EXPECT_EQ(model->runtimeStatusFor(sessionID), RuntimeStatus::ready);
    });
    EXPECT_GT(ledger().committedModelBytes, 0u) << "the reloaded worker's model is not counted";

    // And it ends like any other.
    EXPECT_TRUE(run(model->releaseSessionWorker(sessionID, false)));
    EXPECT_TRUE(workerProcesses(sessionID).empty());
    EXPECT_EQ(ledger().committedModelBytes, 0u);
}

TEST_F(WorkspaceWorkerResetEndToEndTests, DeletingASessionWhileItsRuntimeRecoversLeavesNoWorkerBehind) {
    const std::optional<UUID> created = createTinyModelSession();
    ASSERT_TRUE(created);
    const UUID sessionID = *created;
    streamUntilFirstText(sessionID);
    const std::vector<pid_t> streaming = workerProcesses(sessionID);
    ASSERT_EQ(streaming.size(), 1u);

    Watch watch{sessionID, {}, {}, false};
    ASSERT_EQ(::kill(streaming.front(), SIGKILL), 0);
    // Deleting is refused while the worker's release runs; it is accepted once recovery reloads.
    // The delete goes in the same main-executor job that sees every refusal over: a later job could
    // already find the recovery's next release or load under way.
    bool deleted = false;
    driveInRealTime(
        [&] {
            const auto live = workerProcesses(watch.sessionID);
            watch.seen.insert(live.begin(), live.end());
            return onMain([&] {
                // A busy machine can still be releasing the killed worker when the recovery task
                // is already there.
                const bool admitted = model->runtimeRecoveryTasksBySession().contains(sessionID) &&
                                      !model->isRequestActive(sessionID) &&
                                      !model->confirmedExitDeactivationSessionIDs().contains(sessionID) &&
                                      model->canMutatePersistedData(sessionID);
                if (!admitted) return false;
                const std::optional<std::string> before = model->errorMessage();
                model->deleteSession(sessionID);
                EXPECT_EQ(model->errorMessage(), before) << "the delete was refused";
                deleted = true;
                return true;
            });
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(deleted);
    driveInRealTime(
        [&] {
            const auto live = workerProcesses(watch.sessionID);
            watch.seen.insert(live.begin(), live.end());
            return onMain([&] { return model->findSession(sessionID) == nullptr; }) && idle(sessionID);
        },
        std::chrono::seconds(60));
    // Whatever the recovery had started meanwhile is gone again.
    driveInRealTime([&] { return workerProcesses(sessionID).empty(); }, std::chrono::seconds(5));
    for (pid_t pid : watch.seen) EXPECT_FALSE(processRuns(pid)) << "worker " << pid << " of the deleted Session still runs";
    onMain([&] {
        EXPECT_FALSE(model->sessionRuntimeClients().contains(sessionID));
        EXPECT_FALSE(model->runtimeStatusesBySession().contains(sessionID));
        EXPECT_FALSE(model->loadedModelIDsBySession().contains(sessionID));
        EXPECT_NE(model->errorMessage(), std::optional<std::string>(WorkspaceModel::runtimeRecoveryFailedMessage));
    });
    EXPECT_EQ(ledger().committedModelBytes, 0u);
}

TEST_F(WorkspaceWorkerResetEndToEndTests, AfterRecoveryGivesUpTheNextSendStartsAFreshWorker) {
    const std::optional<UUID> created = createTinyModelSession();
    ASSERT_TRUE(created);
    const UUID sessionID = *created;
    streamUntilFirstText(sessionID);
    const std::vector<pid_t> streaming = workerProcesses(sessionID);
    ASSERT_EQ(streaming.size(), 1u);

    // Every worker the recovery tries cannot start.
    workerExecutable = folder / "no-runtime-here";
    ASSERT_EQ(::kill(streaming.front(), SIGKILL), 0);
    driveInRealTime(
        [&] {
            return onMain([&] {
                return model->errorMessage() == WorkspaceModel::runtimeRecoveryFailedMessage &&
                       model->runtimeRecoveryTasksBySession().empty();
            });
        },
        std::chrono::seconds(60));
    onMain([&] {
        EXPECT_NE(model->runtimeStatusFor(sessionID), RuntimeStatus::unavailable);
        EXPECT_FALSE(model->sessionRuntimeClients().contains(sessionID));
        EXPECT_TRUE(model->canSend(sessionID));
    });
    EXPECT_TRUE(workerProcesses(sessionID).empty());

    // The worker can start again: the next send in the Session goes through the normal preparation.
    workerExecutable = test::runtimeExecutable();
    const KORVELTurn answer = sendAndFinish(sessionID, "Again");
    EXPECT_EQ(answer.state, KORVELTurnState::completed) << answer.errorMessage.value_or("");
    EXPECT_EQ(onMain([&] { return model->errorMessage(); }), std::nullopt);
    drivePersistenceToEnd();
}

}  // namespace
}  // namespace korvel
