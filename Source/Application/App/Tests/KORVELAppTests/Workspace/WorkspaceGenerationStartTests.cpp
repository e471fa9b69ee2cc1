/*
 * Starts prepared generations against a scripted worker and checks what they leave in the Session,
 * the pending submissions, the saves and the request memory. A test takes a snapshot, adjusts the
 * worker or the model, calls begin and, where the outcome arrives later, runs the executor until
 * idle. A start that goes through adds a user turn and a streaming answer, while one that is
 * refused adds no turns and cancels the prepared request. When a stream fails, text that has
 * already arrived rules out the fallback, and here only a thrown error, not a failed event, leads
 * to recovery.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KORVELCore/Runtime/RuntimeContractError.h"
#include "KORVELCore/Sessions/KORVELPersonaSnapshot.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Runtime/RuntimeClientError.h"
#include "Runtime/RuntimeClientError.h"
#include "Runtime/WorkerError.h"
#include "Support/GenerationFixture.h"

namespace korvel {
namespace {

using Call = test::ScriptedRuntimeServing::Call;
using ScriptedStream = test::ScriptedRuntimeServing::ScriptedStream;

// Recovery is measured by counting reconnect calls on the worker registered under the Session's
// ID. The lookup is repeated on every call because recovery may have registered a new worker since
// the test last asked.
class WorkspaceGenerationStartTests : public test::GenerationFixture {
protected:
    // Runtime recovery reconnects the Session's (new) worker; nothing else here does.
    std::size_t recoveries() { return workers.workers.at(session.id)->count("reconnect"); }
};

// Runs once with the request's own submission pending and once with an older, failed submission of
// another request. Both rounds must produce the same two turns; only the fate of the pending entry
// differs.
TEST_F(WorkspaceGenerationStartTests, AppendsTheUserTurnAndAnEmptyStreamingAnswerThenStreams) {
    for (bool ownSubmission : {true, false}) {
        // GoogleTest has already run SetUp once for the test. Calling it again gives each round a
        // fresh start, so the turn count of 2 below is not added to by the round before.
        SetUp();
        const auto s = snapshot();
        const UUID otherRequest = UUID::random();
        onMain([&] {
            model->pendingSessionSubmissions.modify([&](auto& map) {
                map[session.id] = ownSubmission ? PendingSessionSubmission{s.requestID, "Hello", Date{5}, "CM-m", std::nullopt}
                                                : PendingSessionSubmission{otherRequest, "Earlier", Date{4}, "CM-m", "It failed."};
            });
        });
        // Taken just before begin, so that the difference counts the saves made by the start alone
        // and not those made while arranging the test.
        const std::size_t savesBefore = saves();
        const std::size_t sessionsBefore = onMain([&] { return model->sessions().size(); });
        begin(s);
        const KORVELSession after = current();
        ASSERT_EQ(after.turns.size(), 2u);
        const KORVELTurn& user = after.turns[0];
        const KORVELTurn& answer = after.turns[1];
        EXPECT_EQ(user.role, KORVELTurnRole::user);
        EXPECT_EQ(user.text, "Hello");
        EXPECT_EQ(user.state, KORVELTurnState::completed);
        EXPECT_EQ(user.completedAt, s.capturedAt);
        EXPECT_EQ(answer.role, KORVELTurnRole::assistant);
        EXPECT_EQ(answer.text, "");
        EXPECT_EQ(answer.state, KORVELTurnState::streaming);
        EXPECT_EQ(answer.completedAt, std::nullopt);
        EXPECT_NE(answer.id, user.id);
        // The two turns are tied together by the request: same request ID, same creation time and
        // an equal snapshot. Their own IDs must still differ, as checked above.
        for (const KORVELTurn* turn : {&user, &answer}) {
            EXPECT_EQ(turn->requestID, s.requestID);
            EXPECT_EQ(turn->createdAt, s.capturedAt);
            EXPECT_EQ(turn->requestSnapshot, s);
            EXPECT_EQ(turn->generationMetrics, std::nullopt);
        }
        EXPECT_EQ(user.reasoningPresentation, std::nullopt);
        // The presentation is fixed on the answer when it is created, from the model ID and
        // revision of the request. The user turn carries none.
        EXPECT_EQ(answer.reasoningPresentation, onMain([&] { return model->reasoningPresentationSnapshot("CM-m", "r1", std::nullopt); }));
        // Both turns go out in a single save, so no saved state holds the question without its
        // answer.
        EXPECT_EQ(saves(), savesBefore + 1);
        onMain([&] {
            EXPECT_EQ(model->sessions().size(), sessionsBefore);
            EXPECT_EQ(model->generationRequestIDsBySession().at(session.id), s.requestID);
            EXPECT_TRUE(model->generationTasksBySession().contains(session.id));
            EXPECT_EQ(model->pendingSessionSubmissions().contains(session.id), !ownSubmission)
                << "only the submission of this request is taken";
        });
        EXPECT_EQ(worker->calls().back(), "streamGeneration " + s.requestID.uuidString());
    }
}

TEST_F(WorkspaceGenerationStartTests, AStaleIndexNeverWritesAnotherSessionAndAVanishedSessionGivesTheRequestBack) {
    // The Session moved to the front: its turns still land in it, not in the one now at index 1.
    auto s = snapshot();
    // The fixture's Session sits at index 1, and the swap moves it to index 0. The index passed to
    // beginGeneration below is therefore out of date on purpose.
    onMain([&] { model->sessions.modify([&](auto& list) { std::swap(list[0], list[1]); }); });
    // The request's memory is reserved by hand here because this half calls beginGeneration
    // directly in order to pass the stale index 1.
    EXPECT_TRUE(run(ledger->supervisor->reserveRequest(s.requestID, session.id, requestBytes)).isAdmitted);
    onMain([&] { model->beginGeneration(s, session.id, 1, std::nullopt); });
    onMain([&] {
        EXPECT_EQ(model->sessions()[0].turns.size(), 2u);
        EXPECT_TRUE(model->sessions()[1].turns.empty());
    });

    // A Session that is gone gets no turns; its prepared request is cancelled and its memory freed.
    SetUp();
    s = snapshot();
    // The Session is the last in the list, so pop_back removes exactly the one the snapshot was
    // taken for.
    onMain([&] { model->sessions.modify([&](auto& list) { list.pop_back(); }); });
    begin(s);
    executor.runUntilIdle();
    EXPECT_EQ(worker->count("cancel"), 1u);
    EXPECT_EQ(worker->count("streamGeneration"), 0u);
    EXPECT_EQ(reservedRequestBytes(), 0u);
    onMain([&] { EXPECT_FALSE(model->generationRequestIDsBySession().contains(session.id)); });
}

// Both rounds fail in the same way before any output. With a fallback model on offer a new request
// replaces the failed one; without it the failure stays on the turn and the runtime is recovered,
// which shows that recovery comes second.
TEST_F(WorkspaceGenerationStartTests, AStreamThatCannotBeOpenedFailsTheTurnThenAsksTheFallbackBeforeRecovery) {
    const std::string description =
        errorDescription(std::make_exception_ptr(RuntimeClientError(RuntimeClientError::Case::serviceUnavailable)));
    for (bool withFallbackModel : {true, false}) {
        SetUp();
        worker->stream = nullptr;  // opening throws RuntimeClientError(serviceUnavailable)
        if (withFallbackModel) offerFallbackModel();
        const UUID requestID = begin();
        executor.runUntilIdle();
        if (withFallbackModel) {
            const auto fallback = fallbackRequest();
            ASSERT_TRUE(fallback);
            // The new request points back to the failed one and carries its code and description,
            // so the reason for the switch can still be traced after the failed turns are gone.
            EXPECT_EQ(fallback->fallbackFromRequestID, requestID);
            EXPECT_EQ(fallback->fallbackReasonCode, RuntimeErrorCode::serviceUnavailable);
            EXPECT_EQ(fallback->fallbackReason, description);
            EXPECT_EQ(current().turns.size(), 2u) << "the failed attempt's turns were replaced";
            EXPECT_EQ(recoveries(), 0u) << "the fallback took over";
            continue;
        }
        const KORVELTurn turn = assistant();
        EXPECT_EQ(turn.state, KORVELTurnState::failed);
        EXPECT_EQ(turn.errorCode, RuntimeErrorCode::serviceUnavailable);
        EXPECT_EQ(turn.errorMessage, description);
        EXPECT_EQ(recoveries(), 1u) << "declined by the fallback, the runtime is recovered";
        EXPECT_EQ(reservedRequestBytes(), 0u);
    }
}

// A broken contract (an event out of sequence, a stream without its end) reads on the turn as the
// runtime's other protocol faults do, not as an error type and number.
TEST_F(WorkspaceGenerationStartTests, AStreamBreakingAfterTextKeepsItAndGoesToRecovery) {
    const std::string invalidMessage = "The Session-owned Local runtime returned an invalid message.";
    // Each pair holds the error that ends the stream and the message expected on the turn. The
    // client's own invalidEvent keeps its own description, while the two contract errors and the
    // worker error share one message.
    const std::vector<std::pair<std::exception_ptr, std::string>> ends = {
        {std::make_exception_ptr(RuntimeClientError(RuntimeClientError::Case::invalidEvent)),
         errorDescription(std::make_exception_ptr(RuntimeClientError(RuntimeClientError::Case::invalidEvent)))},
        {std::make_exception_ptr(RuntimeContractError(RuntimeContractError::Case::invalidEventSequence)), invalidMessage},
        {std::make_exception_ptr(RuntimeContractError(RuntimeContractError::Case::missingTerminalState)), invalidMessage},
        {std::make_exception_ptr(WorkerError(WorkerError::Case::invalidMessage)), invalidMessage},
    };
    for (const auto& [end, message] : ends) {
        SetUp();
        // A fallback is on offer in every round, so its absence below is due to the text already
        // received and not to a lack of models.
        offerFallbackModel();
        const auto s = snapshot();
        // The exception is copied into the lambda, but the snapshot is captured by reference. That
        // works because the stream is consumed by runUntilIdle in this same round, while the
        // snapshot is still alive.
        worker->stream = [&, end = end](const Call&) {
            return ScriptedStream{{event(RuntimeEventKind::token, s.requestID, "Part")}, end};
        };
        begin(s);
        executor.runUntilIdle();
        EXPECT_EQ(fallbackRequest(), std::nullopt);
        const KORVELTurn turn = current().turns[1];
        EXPECT_EQ(turn.text, "Part") << "flushed before the failure";
        EXPECT_EQ(turn.state, KORVELTurnState::failed);
        // The turn gets the same error code for all four errors; only the message tells them
        // apart.
        EXPECT_EQ(turn.errorCode, RuntimeErrorCode::serviceUnavailable);
        EXPECT_EQ(turn.errorMessage, message);
        EXPECT_EQ(recoveries(), 1u);
    }
    EXPECT_NE(RuntimeContractError(RuntimeContractError::Case::invalidEventSequence).description(), invalidMessage)
        << "the contract's own description stays generic for the worker's line and peers";
}

TEST_F(WorkspaceGenerationStartTests, AFailureBeforeAnyOutputIsOfferedToTheFallbackByItsCode) {
    // One failed event and what should become of it. An empty offered value means the fallback
    // must not be asked; otherwise it holds the code, and reason the text, that the fallback
    // request must carry.
    struct Row {
        std::optional<RuntimeErrorCode> code;
        std::optional<std::string> message;
        bool afterText;
        std::optional<RuntimeErrorCode> offered;
        std::string reason;
    };
    const std::string noOutput = "The selected model failed before producing output.";
    // A missing code is offered as generationFailed and a missing message becomes the general
    // sentence, while a given message such as "Too big." passes through. Three codes are not
    // offered even without output. The last row has a code that would qualify, yet the single
    // token sent before it is enough to keep the fallback away.
    const std::vector<Row> rows = {
        {std::nullopt, std::nullopt, false, RuntimeErrorCode::generationFailed, noOutput},
        {RuntimeErrorCode::insufficientMemory, "Too big.", false, RuntimeErrorCode::insufficientMemory, "Too big."},
        {RuntimeErrorCode::modelLoadFailed, std::nullopt, false, RuntimeErrorCode::modelLoadFailed, noOutput},
        {RuntimeErrorCode::outputBudgetFailed, std::nullopt, false, RuntimeErrorCode::outputBudgetFailed, noOutput},
        {RuntimeErrorCode::serviceUnavailable, std::nullopt, false, RuntimeErrorCode::serviceUnavailable, noOutput},
        {RuntimeErrorCode::hardStopped, std::nullopt, false, std::nullopt, ""},
        {RuntimeErrorCode::repetitiveOutputDetected, std::nullopt, false, std::nullopt, ""},
        {RuntimeErrorCode::invalidCommand, std::nullopt, false, std::nullopt, ""},
        {RuntimeErrorCode::generationFailed, std::nullopt, true, std::nullopt, ""},
    };
    for (const Row& row : rows) {
        SetUp();
        offerFallbackModel();
        const auto s = snapshot();
        RuntimeEvent failed = event(RuntimeEventKind::failed, s.requestID);
        failed.errorCode = row.code;
        failed.message = row.message;
        std::vector<RuntimeEvent> events;
        if (row.afterText) events.push_back(event(RuntimeEventKind::token, s.requestID, "Some"));
        events.push_back(failed);
        // The null exception means that the script ends normally after its events, so the failure
        // reaches the model only as an event. This is what separates these rows from the thrown
        // errors of the test before.
        worker->stream = [events](const Call&) { return ScriptedStream{events, nullptr}; };
        begin(s);
        executor.runUntilIdle();
        const std::string label = row.code ? std::string(rawValue(*row.code)) : std::string("no code");
        EXPECT_EQ(recoveries(), 0u) << label;
        const auto fallback = fallbackRequest();
        if (!row.offered) {
            EXPECT_EQ(fallback, std::nullopt) << label;
            EXPECT_EQ(assistant().state, KORVELTurnState::failed) << label;
            // A failure that is not offered leaves the code exactly as the worker reported it.
            EXPECT_EQ(assistant().errorCode, row.code) << label;
            continue;
        }
        ASSERT_TRUE(fallback) << label;
        EXPECT_EQ(fallback->fallbackFromRequestID, s.requestID) << label;
        EXPECT_EQ(fallback->fallbackReasonCode, *row.offered) << label;
        EXPECT_EQ(fallback->fallbackReason, row.reason) << label;
        EXPECT_EQ(current().turns.size(), 2u) << label << ": the failed attempt's turns were replaced";
    }
}

TEST_F(WorkspaceGenerationStartTests, APersonaRefusedAtTheStartWithdrawsThePreparedRequest) {
    const std::string message = "The saved companion identity does not match the selected Local model. Review the model and send again.";
    enum class Cancel { answersTrue, answersFalse, throws };
    // The refusal is the same in all three rounds; what varies is how the worker answers the
    // cancel. Anything but a confirmed cancel must end the whole worker.
    for (Cancel cancel : {Cancel::answersTrue, Cancel::answersFalse, Cancel::throws}) {
        SetUp();
        worker->terminationConfirmed = cancel != Cancel::answersFalse;  // what `cancel` answers, too
        // In this round terminationConfirmed stays true, so the thrown error alone has to bring
        // about the termination.
        if (cancel == Cancel::throws) worker->cancelError = std::make_exception_ptr(RuntimeClientError(RuntimeClientError::Case::serviceUnavailable));
        auto s = snapshot();
        CuratedModel older;
        older.id = "CM-m";
        older.revision = "r0";
        // The persona is built for revision r0 of CM-m, so the model ID agrees with the request
        // and the revision does not. The same name is set in both places, so the name is not what
        // differs.
        s.persona = KORVELPersonaSnapshot::personalisedSession(older, "Ada");
        s.userFriendlyName = "Ada";
        onMain([&] {
            model->pendingSessionSubmissions.modify(
                [&](auto& map) { map[session.id] = PendingSessionSubmission{s.requestID, "Hello", Date{5}, "CM-m", std::nullopt}; });
        });
        begin(s);
        executor.runUntilIdle();
        onMain([&] {
            EXPECT_EQ(model->errorMessage(), message);
            // The pending submission is kept and marked with the message instead of being taken,
            // so the user's text is still there to send again.
            EXPECT_EQ(model->pendingSessionSubmissions().at(session.id).failureMessage, message);
            EXPECT_FALSE(model->generationRequestIDsBySession().contains(session.id));
        });
        EXPECT_TRUE(current().turns.empty());
        EXPECT_EQ(worker->count("cancel"), 1u);
        EXPECT_EQ(worker->count("streamGeneration"), 0u);
        if (cancel == Cancel::answersTrue) {
            EXPECT_EQ(reservedRequestBytes(), 0u) << "the request's memory is released";
            EXPECT_EQ(worker->count("terminateWorkerAndWait"), 0u);
        } else {
            EXPECT_EQ(worker->count("terminateWorkerAndWait"), 1u) << "the whole worker goes";
        }
    }
}

}  // namespace
}  // namespace korvel
