/*
 * Drives the preparation of a Local request from its pending submission to a running generation, a
 * refusal or a fallback model. A test scripts what the worker answers to preflight, calls prepare,
 * then runs the executor until idle or advances its virtual time. It then reads the worker's call
 * counts, the model's per-Session maps, the failure text on the submission and the ledger's
 * reservations. The script must be in place before prepare, and loops over several rows rebuild
 * the whole arrangement each time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Application/Workspace/LocalMemoryAdmissionPresentation.h"
#include "KORVELCore/Sessions/KORVELPersonaSnapshot.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Runtime/RuntimeClientError.h"
#include "Runtime/WorkerError.h"
#include "Support/LogCapture.h"
#include "Support/WorkerFactory.h"
#include "Support/WorkspaceFixture.h"
#include "Support/WorkspaceMemoryLedger.h"

namespace korvel {
namespace {

using test::sampleSession;
using test::ScriptedRuntimeServing;
using Call = ScriptedRuntimeServing::Call;
constexpr std::uint64_t GiB = test::WorkspaceMemoryLedger::GiB;

// One refusal has three wordings by destination: this one becomes the workspace's error message,
// the next is stored on the pending submission, and the third travels in the snapshot of a
// fallback request.
const std::string memoryBudgetMessage =
    "The Local memory budget cannot safely reserve this request. Reduce transmitted context, finish another Local request, or "
    "increase the Local memory budget.";
const std::string memoryBudgetSubmission = "The request exceeds the available Local memory budget.";
const std::string memoryFallbackReason = "The Local memory budget cannot safely reserve this request.";

// Builds a preflight answer for a request of 64 output tokens. For example, admittedBudget(48, GiB
// / 4) grants 48 tokens and reserves 0.25 GiB. An absent reservation leaves out the memory
// calculation entirely, which is a different input from a calculation that reserves 0 bytes.
KORVELOutputBudgetResolution admittedBudget(std::int64_t effective, std::optional<std::uint64_t> reservedBytes) {
    KORVELOutputBudgetResolution resolution;
    resolution.requestedMaxOutputTokens = 64;
    resolution.effectiveOutputTokens = effective;
    if (reservedBytes) {
        LocalRequestMemoryCalculation calculation;
        calculation.reservedBytes = *reservedBytes;
        resolution.memoryCalculation = calculation;
    }
    return resolution;
}

// A loaded workspace in the worker arrangement: Session `session` selects "CM-m" (r1), which is
// loaded in its worker and committed in the real ledger (2 GiB of an 8 GiB budget, caching off).
// The wall clock follows the executor's virtual clock.
class WorkspaceRequestPreparationTests : public ::testing::Test, public test::WorkspaceFixture {
protected:
    test::WorkerFactory workers;
    std::unique_ptr<test::WorkspaceMemoryLedger> ledger;
    // The scripted runtime that serves the Session. build replaces it, so a script has to be set
    // after the last build or SetUp.
    std::shared_ptr<ScriptedRuntimeServing> worker;
    // The test's own copy, used for its ID. Once stored, the model's Session changes separately,
    // so tests alter it through the model's list.
    KORVELSession session = sampleSession("S", Date{1});
    // The catalogue entry as installed, kept so that a test can derive another revision from it.
    CuratedModel modelM;

    // Called by the framework and again by tests inside their loops, where it gives every row
    // fresh state.
    void SetUp() override { build(true); }

    // Can run repeatedly in one test, so it first replaces the ledger, the worker factory and the
    // catalogue. Without the catalogue reset a second run would install CM-m on top of the earlier
    // entry.
    void build(bool withSupervisor) {
        // Envelope sizes by model: 2 GiB for CM-m and 0.75 GiB for CM-q, which serves as a pending
        // load in one test and as the fallback model in another.
        ledger = std::make_unique<test::WorkspaceMemoryLedger>(executor, std::map<std::string, std::uint64_t>{{"CM-m", 2 * GiB}, {"CM-q", 3 * GiB / 4}});
        workers = test::WorkerFactory{};
        localModels->catalogueValue.reset();
        modelM = localModels->addInstalled("CM-m", "r1");
        session.selectedModelID = "CM-m";
        session.selectedModelRevision = "r1";
        auto c = collaborators();
        c.sessionRuntimeClientFactory = workers.factory();
        if (withSupervisor) {
            c.sessionWorkerMemorySupervisorOverride = ledger->supervisor;
            // Prepared before runtimeClientFor asks for this Session's client further down, so
            // that the client is the scripted one the tests hold.
            worker = workers.prepare(session.id);
        } else {
            // Without a ledger only in single-client mode: the one runtime serves every Session.
            worker = std::make_shared<ScriptedRuntimeServing>();
            c.runtimeClient = worker;
        }
        // Adds the elapsed virtual seconds to a fixed base, so advancing the executor by 31
        // seconds moves the wall clock by 31 seconds as well.
        c.wallClock = [this] {
            const auto elapsed = std::chrono::duration<double>(executor.now().time_since_epoch()).count();
            return Date{800000000.0 + elapsed};
        };
        auto& m = make(std::move(c));
        if (withSupervisor) {
            // Order matters: the maximum is set, the load is reserved against it, and the
            // reservation is then committed. The 2 GiB envelope fits in 8 GiB, which leaves 6 GiB
            // for requests.
            run(ledger->supervisor->configureMaximum(8 * GiB));
            EXPECT_EQ(run(ledger->supervisor->reserveLoad(session.id, "CM-m", "r1")).decision, LocalMemoryAdmissionDecision::admit);
            EXPECT_TRUE(run(ledger->supervisor->commitLoad(session.id, "CM-m")));
        }
        onMain([&] {
            m.isSessionStoreLoaded.set(true);
            m.didLoadSessionStoreSuccessfully.set(true);
            m.runtimeStatus.set(RuntimeStatus::ready);
            // The Session under test is second, behind an unrelated one. Tests rely on this
            // position when they write list[1] or sessions()[1].
            m.sessions.set({sampleSession("Other", Date{2}), session});
            (void)m.runtimeClientFor(session.id);
            m.markModelLoaded("CM-m", session.id);
        });
    }

    // Matches the Session's selected model and revision, so a draft passes the selection tests
    // unless a test changes one side. Two drafts differ in their request ID alone.
    KORVELRequestSnapshot draft() {
        KORVELRequestSnapshot snapshot;
        snapshot.requestID = UUID::random();
        snapshot.modelID = "CM-m";
        snapshot.modelRevision = "r1";
        snapshot.transmittedText = "Hello";
        snapshot.parameters.requestedMaxOutputTokens = 64;
        return snapshot;
    }
    // Records the pending submission of `snapshot` and starts its preparation.
    void prepare(const KORVELRequestSnapshot& snapshot) {
        onMain([&] {
            // The submission is recorded under the same request ID before preparation starts, so
            // that a refusal has an entry to write its failure text to. Both steps share one
            // onMain block.
            model->pendingSessionSubmissions.modify(
                [&](auto& map) { map[session.id] = PendingSessionSubmission{snapshot.requestID, "Hello", Date{1}, "CM-m", std::nullopt}; });
            model->prepareGeneration(snapshot, session.id);
        });
    }
    // Needs the submission to be still present, so it suits refused requests; a request that went
    // on to generate has no entry. An absent result means the submission waits without a recorded
    // failure.
    std::optional<std::string> submissionFailure() {
        return onMain([&] { return model->pendingSessionSubmissions().at(session.id).failureMessage; });
    }
    // The three maps describe one preparation and have to be emptied together; a leftover entry
    // would make the Session look busy.
    void expectNoPreparationState() {
        onMain([&] {
            EXPECT_FALSE(model->requestPreparationIDsBySession().contains(session.id));
            EXPECT_FALSE(model->requestPreparationTasksBySession().contains(session.id));
            EXPECT_FALSE(model->requestQueueRecordsBySession().contains(session.id));
        });
    }
    void admitAtOnce(KORVELOutputBudgetResolution resolution) {
        // The resolution is captured by value because the worker keeps the script after this
        // function has returned.
        worker->preflightOutcome = [resolution](const Call&) { return RuntimePreflightOutcome::admitted(resolution); };
    }
};

// Refusal comes before the worker is contacted: the persona belongs to revision r0 while the draft
// names r1, and the preflight count stays at zero.
TEST_F(WorkspaceRequestPreparationTests, APersonaThatNoLongerFitsIsRefusedBeforeAnythingStarts) {
    auto snapshot = draft();
    CuratedModel older = modelM;
    older.revision = "r0";
    snapshot.persona = KORVELPersonaSnapshot::personalisedSession(older, "Ada");
    snapshot.userFriendlyName = "Ada";
    prepare(snapshot);
    executor.runUntilIdle();
    const std::string message = "The saved companion identity does not match the selected Local model. Review the model and send again.";
    onMain([&] { EXPECT_EQ(model->errorMessage(), message); });
    EXPECT_EQ(submissionFailure(), message);
    expectNoPreparationState();
    EXPECT_EQ(worker->count("preflight"), 0u);
}

TEST_F(WorkspaceRequestPreparationTests, AnAdmittedRequestIsHandedOverWithItsBudget) {
    admitAtOnce(admittedBudget(48, GiB / 4));
    // Set if a queue record ever appears. Checking the map at the end would not do, because a
    // record written and removed on the way would go unnoticed.
    bool queueWritten = false;
    auto subscription = onMain([&] {
        return model->registrar().observe("requestQueueRecordsBySession", [&](std::string_view, ObservationPhase phase) {
            if (phase == ObservationPhase::didChange && !model->requestQueueRecordsBySession().empty()) queueWritten = true;
        });
    });
    // A stream that stays open: the generation keeps the request.
    worker->stream = [](const Call&) { return ScriptedRuntimeServing::ScriptedStream{}; };
    // Taken at the moment the generation is registered, not afterwards. It proves that the
    // preparation's entries are gone by then, so the Session is never seen as preparing and
    // generating at once.
    bool mapsEmptyAtStart = false;
    auto generationStart = onMain([&] {
        return model->registrar().observe("generationRequestIDsBySession", [&](std::string_view, ObservationPhase phase) {
            if (phase != ObservationPhase::didChange) return;
            mapsEmptyAtStart = model->requestPreparationIDsBySession().empty() && model->requestPreparationTasksBySession().empty() &&
                               model->requestQueueRecordsBySession().empty();
        });
    });
    const auto snapshot = draft();
    prepare(snapshot);
    executor.runUntilIdle();
    onMain([&] {
        // The observers hold references to locals of this test, so they are dropped before those
        // locals go away.
        subscription.reset();
        generationStart.reset();
    });
    EXPECT_FALSE(queueWritten);
    EXPECT_EQ(worker->count("queueStatus"), 0u);
    EXPECT_EQ(worker->count("streamGeneration"), 1u);
    onMain([&] {
        EXPECT_EQ(model->generationRequestIDsBySession().at(session.id), snapshot.requestID);
        const auto& turns = model->sessions()[1].turns;
        ASSERT_EQ(turns.size(), 2u);
        EXPECT_EQ(turns[1].requestSnapshot->requestID, snapshot.requestID);
        // The 48 tokens granted by preflight replace the requested 64 as the effective limit in
        // the snapshot that the turn keeps.
        EXPECT_EQ(turns[1].requestSnapshot->parameters.effectiveMaxOutputTokens, 48);
        EXPECT_EQ(turns[1].reasoningPresentation, model->reasoningPresentationSnapshot("CM-m", "r1", std::nullopt));
    });
    EXPECT_TRUE(mapsEmptyAtStart);
    // 0.25 GiB from the admitted budget plus 2 GiB, the size of the transient allowance that the
    // admission log line reports. The sum of 2.25 GiB stays reserved while the stream is open.
    EXPECT_EQ(ledger->state().requestReservationBytes, GiB / 4 + 2 * GiB) << "the reservation passes to the generation";
    onMain([&] { EXPECT_EQ(model->latestRequestedLocalModelID(), "CM-m"); });
}

TEST_F(WorkspaceRequestPreparationTests, ARequestStillQueuedAfterThirtySecondsIsCancelledAndReported) {
    // The reason for waiting makes no difference to the outcome, so all three end with the same
    // memory budget texts.
    for (auto reason : {LocalRequestQueueReason::waitingForEarlierRequest, LocalRequestQueueReason::waitingForMemory,
                        LocalRequestQueueReason::waitingForPressureRecovery}) {
        SetUp();
        LocalRequestQueueRecord record;
        record.sessionID = session.id;
        record.modelID = "CM-m";
        record.revision = "r1";
        record.position = 1;
        record.reason = reason;
        std::vector<double> statusTimes;
        // The same script answers the first preflight and the later status polls. Only polls are
        // timed, told apart by the call name.
        worker->preflightOutcome = [&](const Call& call) {
            if (call.name == "queueStatus") statusTimes.push_back(std::chrono::duration<double>(executor.now().time_since_epoch()).count());
            return RuntimePreflightOutcome::waiting(record);
        };
        // Makes the cancel at the deadline fail, to show that the Session is still tidied up and
        // the failure still reported.
        worker->cancelError = std::make_exception_ptr(RuntimeClientError(RuntimeClientError::Case::serviceUnavailable));
        prepare(draft());
        executor.runUntilIdle();
        onMain([&] {
            // Checked before time moves: the Session shows the waiting phase with the worker's own
            // record.
            EXPECT_EQ(model->requestPhase(session.id), (SessionRequestPhase{SessionRequestPhase::Case::waiting, record}));
            EXPECT_EQ(model->runtimeStatus(), RuntimeStatus::waiting);
        });
        // One second past the deadline. A poll every 0.25 seconds for 30 seconds gives 30 / 0.25 =
        // 120 status calls, and none follow in the last second.
        executor.advance(std::chrono::seconds(31));
        ASSERT_EQ(statusTimes.size(), 120u);
        for (std::size_t i = 1; i < statusTimes.size(); ++i) EXPECT_NEAR(statusTimes[i] - statusTimes[i - 1], 0.25, 1e-9);
        EXPECT_EQ(worker->count("cancel"), 1u) << "a failing cancel changes nothing";
        onMain([&] { EXPECT_EQ(model->errorMessage(), memoryBudgetMessage); });
        EXPECT_EQ(submissionFailure(), memoryBudgetSubmission);
        expectNoPreparationState();
    }
}

// Archiving is noticed when the wait wakes, not at once. The preparation then cancels at the
// worker and stops without reporting a failure.
TEST_F(WorkspaceRequestPreparationTests, ArchivingWhileQueuedCancelsAtTheNextTickAndLeavesTheState) {
    LocalRequestQueueRecord record;
    record.sessionID = session.id;
    worker->preflightOutcome = [&](const Call&) { return RuntimePreflightOutcome::waiting(record); };
    const auto snapshot = draft();
    prepare(snapshot);
    executor.runUntilIdle();
    onMain([&] { model->sessions.modify([&](auto& list) { list[1].isArchived = true; }); });
    executor.advance(std::chrono::milliseconds(250));
    // Twenty more intervals pass, to show that the cancel is not repeated and polling does not
    // start again.
    executor.advance(std::chrono::seconds(5));
    EXPECT_EQ(worker->count("cancel"), 1u);
    // The Session is tested before the queue is asked, so the first tick already ends the wait
    // without a status call.
    EXPECT_EQ(worker->count("queueStatus"), 0u);
    onMain([&] {
        // Unlike the deadline path, this one leaves the ID and queue record in their maps. The
        // task entry also stays, but its task has finished.
        EXPECT_EQ(model->requestPreparationIDsBySession().at(session.id), snapshot.requestID);
        EXPECT_TRUE(model->requestQueueRecordsBySession().contains(session.id));
        EXPECT_TRUE(model->requestPreparationTasksBySession().at(session.id).isFinished());
    });
}

TEST_F(WorkspaceRequestPreparationTests, AnEmptyBudgetTellsMemoryFromContext) {
    using Code = KORVELOutputBudgetReasonCode;
    struct Row {
        const char* name;
        std::vector<Code> codes;
        bool memory;
    };
    // When both codes are present memory wins, so the first row gets the memory texts although the
    // context is exhausted too.
    const std::vector<Row> rows = {
        {"context and memory exhausted", {Code::contextExhausted, Code::memoryExhausted}, true},
        {"context exhausted", {Code::contextExhausted}, false},
    };
    for (const Row& row : rows) {
        SetUp();
        // Zero effective tokens is what makes the budget empty; the reservation of 1 GiB is
        // readable and plays no part in the refusal.
        auto resolution = admittedBudget(0, GiB);
        resolution.reasonCodes = row.codes;
        admitAtOnce(resolution);
        prepare(draft());
        executor.runUntilIdle();
        // The refusal of an empty budget sends no cancel to the worker, in contrast to the
        // refusals that follow a usable budget.
        EXPECT_EQ(worker->count("cancel"), 0u) << row.name;
        onMain([&] {
            EXPECT_EQ(model->errorMessage(), row.memory ? memoryBudgetMessage
                                                        : "The selected model context is exhausted by this request. Reduce the "
                                                          "transmitted context or choose a larger compatible context window.")
                << row.name;
        });
        EXPECT_EQ(submissionFailure(), row.memory ? memoryBudgetSubmission : "The request exceeds the selected model's available context.")
            << row.name;
        expectNoPreparationState();
    }
}

TEST_F(WorkspaceRequestPreparationTests, AnUnreadableReservationFailsTheSubmissionSoNothingStaysOnItsWay) {
    // A reservation of 0 bytes and a missing calculation are treated alike: neither gives the
    // ledger a figure to reserve, although 48 tokens were granted.
    for (std::optional<std::uint64_t> reserved : {std::optional<std::uint64_t>(0), std::optional<std::uint64_t>()}) {
        SetUp();
        admitAtOnce(admittedBudget(48, reserved));
        prepare(draft());
        executor.runUntilIdle();
        const std::string message = "KORVEL could not read the authoritative request-memory reservation.";
        EXPECT_EQ(worker->count("cancel"), 1u);
        EXPECT_EQ(submissionFailure(), message);
        onMain([&] {
            EXPECT_EQ(model->errorMessage(), message);
            EXPECT_TRUE(model->activeRequestSessionIDs().empty());
            // Asked on behalf of an unrelated Session, which would find this one active if the
            // failed submission still counted as on its way.
            EXPECT_FALSE(model->hasActiveRequestInAnotherSessionThan(UUID::random()));
        });
    }
}

// Both rows pass preflight and are refused by the ledger afterwards, so each expects one cancel to
// the worker.
TEST_F(WorkspaceRequestPreparationTests, ARefusedReservationIsLoggedWithTheLedgersFigures) {
    struct Row {
        const char* name;
        std::uint64_t hostAvailable;
        std::string reason;
        std::string message;
    };
    // The request needs 0.50 GiB plus the 2.00 GiB transient allowance. The first row has ample
    // host memory but only 1.25 GiB of budget left. The second has 6 GiB of budget left, but the
    // host offers 0.5 GiB.
    const std::vector<Row> rows = {
        {"no host verdict", 60 * GiB, "reservationUnavailable",
         "KORVEL could not safely reserve Local memory for this operation. Finish another Local request or reduce the transmitted "
         "context, then try again."},
        {"host short of memory", GiB / 2, "insufficientHostMemory",
         "This computer currently has insufficient available memory for this operation. Close other apps or finish another Local "
         "request, then try again."},
    };
    for (const Row& row : rows) {
        SetUp();
        if (row.reason == "reservationUnavailable") {
            // A 4 GiB budget: 2 GiB committed and 0.75 GiB pending for another Session leave 1.25 GiB.
            run(ledger->supervisor->configureMaximum(4 * GiB));
            ASSERT_EQ(run(ledger->supervisor->reserveLoad(UUID::random(), "CM-q", "r1")).decision, LocalMemoryAdmissionDecision::admit);
        }
        ledger->setHost({row.hostAvailable, LocalMemoryPressure::normal});
        admitAtOnce(admittedBudget(48, GiB / 2));
        // Started after the arrangement is complete, so that the line counts below cover the
        // preparation alone.
        test::LogCapture log("Runtime");
        const auto snapshot = draft();
        prepare(snapshot);
        executor.runUntilIdle();
        const auto lines = log.lines();
        // Must stop the test when nothing was logged, because the last line is read next.
        ASSERT_FALSE(lines.empty()) << row.name;
        if (row.reason == "reservationUnavailable") {
            EXPECT_EQ(lines.back(), "Session request memory admission rejected; request=" + snapshot.requestID.uuidString() +
                                        " reason=reservationUnavailable Budget: 4.00 GiB; loaded Session model envelopes: 2.00 GiB; "
                                        "request reservation: 0.50 GiB; transient allowance: 2.00 GiB; available before request: "
                                        "1.25 GiB.")
                << row.name;
            EXPECT_EQ(lines.size(), 1u) << row.name;
        } else {
            // A host refusal logs the host's figures first and the rejection second; the budget
            // refusal above logs the rejection alone.
            ASSERT_EQ(lines.size(), 2u) << row.name;
            EXPECT_EQ(lines[0].rfind("Request host admission: {", 0), 0u) << row.name;
            EXPECT_NE(lines[1].find(" reason=insufficientHostMemory Budget: "), std::string::npos) << row.name;
        }
        EXPECT_EQ(worker->count("cancel"), 1u) << row.name;
        onMain([&] { EXPECT_EQ(model->errorMessage(), row.message) << row.name; });
        EXPECT_EQ(submissionFailure(), row.message) << row.name;
        expectNoPreparationState();
    }
}

TEST_F(WorkspaceRequestPreparationTests, ASelectionChangedDuringPreflightIsGivenBack) {
    // Runs with the ledger and in single-client mode, because the changed selection has to be
    // noticed in both; only the first has a reservation to return.
    for (bool withSupervisor : {true, false}) {
        build(withSupervisor);
        // Changes the stored revision from r1 to r2 while preflight is being answered, then
        // admits. The preparation therefore sees a valid budget for a selection that no longer
        // holds.
        worker->preflightOutcome = [&](const Call&) {
            model->sessions.modify([&](auto& list) { list[1].selectedModelRevision = "r2"; });
            return RuntimePreflightOutcome::admitted(admittedBudget(48, GiB / 4));
        };
        prepare(draft());
        executor.runUntilIdle();
        EXPECT_EQ(worker->count("cancel"), 1u);
        if (withSupervisor) {
            EXPECT_EQ(ledger->state().requestReservationBytes, 0u) << "reserved, then given back";
        }
        onMain([&] { EXPECT_FALSE(model->generationRequestIDsBySession().contains(session.id)); });
        EXPECT_EQ(worker->count("streamGeneration"), 0u);
        onMain([&] {
            EXPECT_EQ(model->errorMessage(),
                      "The selected Session or Local model changed during request preflight. Review the request and send it again.");
        });
        EXPECT_EQ(submissionFailure(), "The Session or selected model changed before generation could start.");
        expectNoPreparationState();
    }
}

TEST_F(WorkspaceRequestPreparationTests, APreflightErrorReleasesTheWorkerOnlyWhenItsStateIsUnknown) {
    struct Row {
        const char* name;
        std::exception_ptr error;
        // True where the error says nothing certain about the worker, as with a timed-out reply or
        // a cancellation. A runtime error is an answer from a worker that can still take a cancel.
        bool releasesWorker;
        std::string description;
    };
    const std::vector<Row> rows = {
        {"worker error", std::make_exception_ptr(WorkerError(WorkerError::Case::replyTimedOut)), true,
         errorDescription(std::make_exception_ptr(WorkerError(WorkerError::Case::replyTimedOut)))},
        {"cancellation", std::make_exception_ptr(CancellationError()), true, errorDescription(std::make_exception_ptr(CancellationError()))},
        {"runtime error", std::make_exception_ptr(RuntimeClientError(RuntimeClientError::Case::invalidEvent)), false,
         errorDescription(std::make_exception_ptr(RuntimeClientError(RuntimeClientError::Case::invalidEvent)))},
    };
    for (const Row& row : rows) {
        SetUp();
        // The return type is spelled out because the body only throws; it would otherwise be
        // deduced as void and not fit the script.
        worker->preflightOutcome = [&](const Call&) -> RuntimePreflightOutcome { std::rethrow_exception(row.error); };
        prepare(draft());
        executor.runUntilIdle();
        const std::string reason = "KORVEL could not prepare this Local request: " + row.description;
        // A worker in an unknown state ends at once; a kept one is cancelled, then ended by the
        // settling that follows (Automatic Model Caching is off).
        EXPECT_EQ(worker->count("cancel"), row.releasesWorker ? 0u : 1u) << row.name;
        EXPECT_EQ(worker->count("terminateWorkerAndWait"), 1u) << row.name;
        onMain([&] { EXPECT_EQ(model->errorMessage(), reason) << row.name; });
        EXPECT_EQ(submissionFailure(), reason) << row.name;
        expectNoPreparationState();
    }

    SetUp();
    // The worker's end cannot be confirmed here, so the Session is held for deactivation and
    // marked unavailable, and no failure text is written to the submission yet.
    worker->terminationConfirmed = false;
    worker->preflightOutcome = [](const Call&) -> RuntimePreflightOutcome { throw WorkerError(WorkerError::Case::unavailable); };
    prepare(draft());
    executor.runUntilIdle();
    EXPECT_EQ(submissionFailure(), std::nullopt);
    onMain([&] {
        EXPECT_TRUE(model->confirmedExitDeactivationSessionIDs().contains(session.id));
        EXPECT_EQ(model->runtimeStatusesBySession().at(session.id), RuntimeStatus::unavailable);
    });
}

// Starting a second preparation does not stop the first directly. The older one finds at its next
// tick that the Session's preparation ID is no longer its own, then cancels its own request and
// leaves the newer entry alone.
TEST_F(WorkspaceRequestPreparationTests, ANewerPreparationOvertakesTheOlderAtItsNextOwnershipTest) {
    LocalRequestQueueRecord record;
    record.sessionID = session.id;
    worker->preflightOutcome = [&](const Call&) { return RuntimePreflightOutcome::waiting(record); };
    const auto older = draft(), newer = draft();
    prepare(older);
    executor.runUntilIdle();
    prepare(newer);
    executor.runUntilIdle();
    executor.advance(std::chrono::milliseconds(250));
    const auto calls = worker->calls();
    // The request ID is part of the recorded call, so this tells which of the two was cancelled,
    // which a plain count could not.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "cancel " + older.requestID.uuidString()), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "cancel " + newer.requestID.uuidString()), 0);
    onMain([&] { EXPECT_EQ(model->requestPreparationIDsBySession().at(session.id), newer.requestID); });
    // The newer preparation ends its queue wait at the deadline before the model goes.
    executor.advance(std::chrono::seconds(31));
}

// The text for an absent reason is the same sentence that the budget refusal shows in the logging
// test.
TEST(LocalMemoryAdmissionPresentationTests, UsesTheReasonTableAndHasATextForNoReason) {
    EXPECT_EQ(LocalMemoryAdmissionPresentation::message(LocalMemoryReasonCode::staleHostMemorySnapshot),
              "The system memory reading is out of date. Try again.");
    EXPECT_EQ(LocalMemoryAdmissionPresentation::message(std::nullopt),
              "KORVEL could not safely reserve Local memory for this operation. Finish another Local request or reduce the "
              "transmitted context, then try again.");
}

// With a candidate and the features in place, a refusal is not shown to the user; the request is
// sent again to CM-q, marked with where it came from and why.
TEST_F(WorkspaceRequestPreparationTests, ARefusedPreparationHandsTheRequestToAFallbackModelWithItsReason) {
    const std::exception_ptr preflightError = std::make_exception_ptr(RuntimeClientError(RuntimeClientError::Case::invalidEvent));
    struct Row {
        const char* name;
        // Run after SetUp in the loop, since SetUp replaces the worker that the script is attached
        // to.
        std::function<void()> arrange;
        RuntimeErrorCode code;
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"memory exhausted",
         [this] {
             auto resolution = admittedBudget(0, GiB);
             resolution.reasonCodes = {KORVELOutputBudgetReasonCode::memoryExhausted};
             admitAtOnce(resolution);
         },
         RuntimeErrorCode::insufficientMemory, memoryFallbackReason},
        {"preflight error",
         [&] { worker->preflightOutcome = [&](const Call&) -> RuntimePreflightOutcome { std::rethrow_exception(preflightError); }; },
         RuntimeErrorCode::outputBudgetFailed, "KORVEL could not prepare this Local request: " + errorDescription(preflightError)},
    };
    for (const Row& row : rows) {
        SetUp();
        row.arrange();
        // Installed after SetUp because the catalogue is rebuilt there.
        localModels->fallbackCandidate = localModels->addInstalled("CM-q", "r1");
        // The fallback model's fresh worker admits its request at once.
        auto next = workers.prepare(session.id);
        next->preflightOutcome = [](const Call&) { return RuntimePreflightOutcome::admitted(admittedBudget(48, GiB / 4)); };
        next->stream = [](const Call&) { return ScriptedRuntimeServing::ScriptedStream{}; };
        onMain([&] {
            // No other test of this class sets the features or a fallback candidate; their
            // refusals end at the failure text.
            model->featureCatalogue.set(test::localInferenceFeatureCatalogue());
            model->buildProfile.set(TessaryDevelopmentBuildProfile{});
        });
        const auto snapshot = draft();
        prepare(snapshot);
        executor.runUntilIdle();

        // The fallback's request starts generating: its turns carry its snapshot.
        const KORVELSession after = *onMain([&] { return model->session(session.id); });
        // Guards the access to the last turn below, which needs a non-empty list.
        ASSERT_EQ(after.turns.size(), 2u) << row.name;
        ASSERT_TRUE(after.turns.back().requestSnapshot) << row.name;
        const KORVELRequestSnapshot fallback = *after.turns.back().requestSnapshot;
        EXPECT_EQ(fallback.modelID, "CM-q") << row.name;
        // Links the new request to the refused one. The code beside it separates the causes: an
        // exhausted memory budget gives insufficientMemory, a failed preflight gives
        // outputBudgetFailed.
        EXPECT_EQ(fallback.fallbackFromRequestID, snapshot.requestID) << row.name;
        EXPECT_EQ(fallback.fallbackReasonCode, row.code) << row.name;
        EXPECT_EQ(fallback.fallbackReason, row.reason) << row.name;
        EXPECT_EQ(worker->count("terminateWorkerAndWait"), 1u) << row.name << ": the failed model's worker goes";
        EXPECT_EQ(next->count("load"), 1u) << row.name;
        onMain([&] {
            // The handover leaves no trace of the refusal in the workspace: no error message, the
            // fallback's ID registered as generating, and no submission left pending.
            EXPECT_EQ(model->errorMessage(), std::nullopt) << row.name;
            EXPECT_EQ(model->generationRequestIDsBySession().at(session.id), fallback.requestID) << row.name;
            EXPECT_FALSE(model->pendingSessionSubmissions().contains(session.id)) << row.name;
        });
    }
}

}  // namespace
}  // namespace korvel
