/*
 * Runs one Session against a real worker process, stops it in mid-answer and then sends again. The
 * path is linear: a 4,096-token send is driven until its first text, the worker's process ID is
 * sampled, the hard stop is issued, and the outcome is checked in the turn, the process table, the
 * memory ledger and the database. A short second message then has to complete on the same Session.
 * Workspace state is read through `onMain`, while `driveInRealTime` waits on real time because the
 * worker is a separate process.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <chrono>
#include <string>

#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "Support/LocalEndToEndFixture.h"

namespace korvel {
namespace {

using WorkspaceHardStopEndToEndTests = test::LocalEndToEndFixture;

// Signal 0 delivers nothing and just checks the ID. EPERM still means the process is there, so
// ESRCH alone counts as gone. An exited child that has not been reaped still counts as existing.
bool processExists(std::int32_t processID) { return ::kill(processID, 0) == 0 || errno != ESRCH; }

TEST_F(WorkspaceHardStopEndToEndTests, ALongGenerationIsHardStoppedAtItsFirstTextAndTheNextMessageGetsANewWorker) {
    WorkspaceModel& workspace = *model;
    const std::optional<UUID> created = createTinyModelSession();
    ASSERT_TRUE(created);
    const UUID sessionID = *created;
    // Random weights over the whole vocabulary rarely pick the end token: this runs for seconds.
    ASSERT_TRUE(send(sessionID, "Hello", 4096)) << onMain([&] { return workspace.errorMessage().value_or(""); });
    const auto answerText = [&] {
        return onMain([&] {
            const KORVELSession* session = workspace.findSession(sessionID);
            return session != nullptr && session->turns.size() == 2 ? session->turns[1].text : std::string();
        });
    };
    driveInRealTime(
        [&] {
            // A recorded submission failure ends the wait as well, so a send that fails is
            // reported by the assertion below at once and not after 120 seconds.
            const auto pending = onMain([&] { return workspace.pendingSubmission(sessionID); });
            return !answerText().empty() || (pending && pending->failureMessage);
        },
        std::chrono::seconds(120));
    ASSERT_FALSE(answerText().empty()) << onMain([&] { return workspace.errorMessage().value_or(""); });
    ASSERT_TRUE(onMain([&] { return workspace.generationRequestIDsBySession().contains(sessionID); }))
        << "the generation ended before it could be stopped";

    // The process ID has to be taken before the stop: afterwards the Session has no runtime client
    // left to ask.
    const auto sample = onMain([&] { return workspace.runtimeClientFor(sessionID)->workerMemorySample(); });
    ASSERT_TRUE(sample);
    ASSERT_TRUE(processExists(sample->processID));
    onMain([&] { workspace.hardStopGeneration(sessionID); });
    driveInRealTime([&] { return onMain([&] { return !workspace.isRequestActive(sessionID); }); }, std::chrono::seconds(60));

    const KORVELTurn stopped = onMain([&] { return workspace.findSession(sessionID)->turns[1]; });
    EXPECT_EQ(stopped.state, KORVELTurnState::failed);
    EXPECT_EQ(stopped.errorCode, RuntimeErrorCode::hardStopped);
    EXPECT_FALSE(stopped.text.empty());
    EXPECT_FALSE(processExists(sample->processID));
    onMain([&] {
        EXPECT_EQ(workspace.runtimeStatusFor(sessionID), RuntimeStatus::available);
        EXPECT_FALSE(workspace.sessionRuntimeClients().contains(sessionID));
    });
    const auto ledger = run(workspace.sessionWorkerMemorySupervisor()->snapshot());
    ASSERT_TRUE(ledger);
    // The ledger must hold nothing for the stopped worker, neither its model, a load nor the
    // request's reservation; bytes left here would count against later admissions.
    EXPECT_EQ(ledger->committedModelBytes, 0u);
    EXPECT_EQ(ledger->pendingLoadBytes, 0u);
    EXPECT_EQ(ledger->requestReservationBytes, 0u);

    // The failed turn and its partial answer reached the store.
    driveInRealTime([&] { return onMain([&] { return workspace.pendingPersistenceCount() == 0; }); }, std::chrono::seconds(30));
    {
        // A second repository on the same file shows what was written, independently of the
        // model's memory. It is opened after the pending writes reach zero, or it could read the
        // streaming state.
        CoreDataSessionRepository reader(KORVELStoragePaths::databaseURL(), false);
        const auto stored = reader.sessions();
        const auto found = std::find_if(stored.begin(), stored.end(), [&](const KORVELSession& s) { return s.id == sessionID; });
        ASSERT_NE(found, stored.end());
        ASSERT_EQ(found->turns.size(), 2u);
        EXPECT_EQ(found->turns[1].state, KORVELTurnState::failed);
        EXPECT_EQ(found->turns[1].errorCode, RuntimeErrorCode::hardStopped);
        EXPECT_EQ(found->turns[1].text, stopped.text);
    }

    // The next message starts a new worker and completes.
    ASSERT_TRUE(send(sessionID, "Again", 8)) << onMain([&] { return workspace.errorMessage().value_or(""); });
    driveInRealTime(
        [&] {
            return onMain([&] {
                const KORVELSession* session = workspace.findSession(sessionID);
                const auto pending = workspace.pendingSubmission(sessionID);
                // Two exchanges make four turns, so index 3 is the second answer. Both the turn's
                // state and the active request must be finished.
                return (session != nullptr && session->turns.size() == 4 && session->turns[3].state != KORVELTurnState::streaming &&
                        !workspace.isRequestActive(sessionID)) ||
                       (pending && pending->failureMessage);
            });
        },
        std::chrono::seconds(120));
    const KORVELSession session = *onMain([&] { return workspace.session(sessionID); });
    ASSERT_EQ(session.turns.size(), 4u) << onMain([&] { return workspace.errorMessage().value_or(""); });
    EXPECT_EQ(session.turns[3].state, KORVELTurnState::completed) << session.turns[3].errorMessage.value_or("");
    driveInRealTime([&] { return onMain([&] { return workspace.pendingPersistenceCount() == 0; }); }, std::chrono::seconds(30));
}

}  // namespace
}  // namespace korvel
