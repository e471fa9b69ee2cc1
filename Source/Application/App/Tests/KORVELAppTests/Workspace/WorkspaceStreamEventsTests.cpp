/*
 * Feeds runtime events for one generation into a workspace model and checks what reaches the
 * session's assistant turn, the store and the text handler. begin() starts a request, event()
 * builds an event for it and apply() hands it to the model, while the test executor moves time by
 * hand so that timers fire at exact milliseconds. Tokens gather in a batch per session; a flush 50
 * ms after the first one writes them to the turn and starts a checkpoint that saves 300 ms later.
 * Model state is read and changed inside onMain.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Support/GenerationFixture.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Handled = std::tuple<std::string, std::string, bool>;

class WorkspaceStreamEventsTests : public test::GenerationFixture {
protected:
    // How often `sessions` was heard changing while `work` ran.
    template <class F>
    int sessionsChanges(F work) {
        int changes = 0;
        auto subscription = onMain([&] {
            return model->registrar().observe("sessions", [&](std::string_view, ObservationPhase phase) {
                if (phase == ObservationPhase::didChange) ++changes;
            });
        });
        work();
        // The observer holds a reference to the local `changes`, so it must be gone before this
        // method returns. It is dropped on the main executor, where it was made.
        onMain([&] { subscription.reset(); });
        return changes;
    }
};

// Traced from the first token at 0 ms: chunks arrive at 0, 4 and 10 ms and are flushed at 50 ms, a
// second window runs from 60 to 110 ms, and the save falls at 350 ms, which is 300 ms after the
// first flush.
TEST_F(WorkspaceStreamEventsTests, TokensWithinOneWindowAreFlushedTogetherThenCheckpointed) {
    const UUID requestID = begin();
    const std::size_t savesAtStart = saves();
    const auto firstAt = executor.now();
    apply(event(RuntimeEventKind::token, requestID, "Hel"));
    executor.advance(4ms);
    apply(event(RuntimeEventKind::token, requestID, "lo"));
    executor.advance(6ms);
    apply(event(RuntimeEventKind::token, requestID, " there"));
    const auto lastAt = executor.now();

    // This stops at 49 ms. The window is measured from the first chunk; if later chunks restarted
    // it, the flush would come at 60 ms and the check at 50 ms would fail.
    executor.advance(39ms);
    EXPECT_EQ(assistant().text, "") << "nothing is written before the window ends";
    const int changes = sessionsChanges([&] { executor.advance(1ms); });
    EXPECT_EQ(changes, 1) << "one in-place change per flush";
    const KORVELTurn turn = assistant();
    EXPECT_EQ(turn.text, "Hello there");
    EXPECT_EQ(turn.state, KORVELTurnState::streaming);
    ASSERT_TRUE(turn.generationMetrics);
    EXPECT_EQ(turn.generationMetrics->streamedChunkCount, 3);
    EXPECT_EQ(turn.generationMetrics->firstChunkAt, at(firstAt));
    EXPECT_EQ(turn.generationMetrics->lastChunkAt, at(lastAt));
    EXPECT_EQ(current().updatedAt, at(lastAt)) << "the last chunk's time, not the flush's";
    EXPECT_EQ(handled, (std::vector<Handled>{{turn.id.uuidString(), "Hello there", true}}));

    // A later chunk joins a new window; the pending checkpoint is not restarted by its flush.
    executor.advance(10ms);
    apply(event(RuntimeEventKind::token, requestID, "!"));
    // The second flush comes at 110 ms. Had it restarted the checkpoint, the save would move from
    // 350 to 410 ms and the last check of this part would find none.
    executor.advance(50ms);
    EXPECT_EQ(std::get<1>(handled.back()), "Hello there!");
    EXPECT_EQ(saves(), savesAtStart);
    executor.advance(239ms);
    EXPECT_EQ(saves(), savesAtStart) << "299 ms after the first flush";
    executor.advance(1ms);
    EXPECT_EQ(saves(), savesAtStart + 1);
    EXPECT_EQ(repository->storedSessions.back().turns.back().text, "Hello there!");
    executor.advance(1s);
    EXPECT_EQ(saves(), savesAtStart + 1) << "no flush, no checkpoint";
}

// Each row sends one token, lets 20 ms of its 50 ms window pass and then ends the request, so the
// partial text can reach the turn just through the terminal event's own flush.
TEST_F(WorkspaceStreamEventsTests, ATerminalEventFlushesAtOnceFinishesTheTurnAndClearsTheRequest) {
    struct Row {
        RuntimeEventKind kind;
        KORVELTurnState state;
        // False for the failed row: its event carries the same metrics, but the turn must not take
        // the token count from them. The end time is set in all three rows.
        bool recordsMetrics;
    };
    for (const Row row : {Row{RuntimeEventKind::completed, KORVELTurnState::completed, true},
                          Row{RuntimeEventKind::cancelled, KORVELTurnState::cancelled, true},
                          Row{RuntimeEventKind::failed, KORVELTurnState::failed, false}}) {
        // The test framework has run SetUp once already. Running it again gives each row a new
        // model and an empty list of handler calls, which the exact comparison of `handled` below
        // depends on.
        SetUp();
        const UUID requestID = begin();
        const std::uint64_t sequenceAtStart = onMain([&] { return model->persistenceSequence(); });
        apply(event(RuntimeEventKind::token, requestID, "Partial"));
        executor.advance(20ms);
        RuntimeEvent terminal = event(row.kind, requestID);
        terminal.generationMetrics = RuntimeGenerationMetrics{7, 3, 0.5, 1.5, RuntimeGenerationStopReason::stop};
        if (row.kind == RuntimeEventKind::failed) {
            terminal.errorCode = RuntimeErrorCode::generationFailed;
            terminal.message = "It broke.";
        }
        std::uint64_t sequenceAtFinalAnswer = 0;
        onMain([&] {
            // This handler takes the place of the fixture's, so it has to fill `handled` itself.
            // It also reads the save sequence during the final call, since the order of the two
            // could no longer be seen once apply() has returned.
            model->assistantTurnUpdateHandler = [&](const std::string& id, const std::string& text, bool streaming) {
                handled.emplace_back(id, text, streaming);
                if (!streaming) sequenceAtFinalAnswer = model->persistenceSequence();
            };
        });
        apply(terminal);
        const KORVELTurn turn = assistant();
        EXPECT_EQ(turn.state, row.state);
        EXPECT_EQ(turn.text, "Partial") << "the partial answer is kept";
        EXPECT_EQ(turn.completedAt, at(executor.now()));
        EXPECT_EQ(turn.generationMetrics->exactGeneratedTokens.has_value(), row.recordsMetrics);
        EXPECT_EQ(turn.generationMetrics->terminalAt, at(executor.now()));
        EXPECT_EQ(turn.errorMessage, row.kind == RuntimeEventKind::failed ? std::optional<std::string>("It broke.") : std::nullopt);
        EXPECT_EQ(handled, (std::vector<Handled>{{turn.id.uuidString(), "Partial", true}, {turn.id.uuidString(), "Partial", false}}));
        EXPECT_EQ(sequenceAtFinalAnswer, sequenceAtStart + 1) << "the final answer is told after the save was queued";
        // All four records must go together. A request ID left behind would let late events
        // through, and a task left behind could write or save after the end.
        onMain([&] {
            EXPECT_FALSE(model->generationRequestIDsBySession().contains(session.id));
            EXPECT_FALSE(model->generationTasksBySession().contains(session.id));
            EXPECT_FALSE(model->streamFlushTasksBySession().contains(session.id));
            EXPECT_FALSE(model->generationCheckpointTasksBySession().contains(session.id));
        });
        const int lateChanges = sessionsChanges([&] { executor.advance(1s); });
        EXPECT_EQ(lateChanges, 0) << "the cancelled flush timer never writes";
        EXPECT_EQ(repository->storedSessions.back().turns.back().state, row.state);
        EXPECT_EQ(reservedRequestBytes(), 0u) << "clearing gives the request's memory back";
        EXPECT_EQ(worker->count("terminateWorkerAndWait"), 1u) << "settled: caching is off";

        apply(event(RuntimeEventKind::token, requestID, "late"));
        onMain([&] { EXPECT_FALSE(model->pendingStreamBatchesBySession().contains(session.id)); });
    }
}

TEST_F(WorkspaceStreamEventsTests, OnlyTheCurrentRequestsLastAssistantTurnIsChanged) {
    // A token of a replaced request neither writes nor joins the new request's batch.
    const UUID older = begin();
    const UUID newer = begin();
    apply(event(RuntimeEventKind::token, older, "old"));
    onMain([&] { EXPECT_FALSE(model->pendingStreamBatchesBySession().contains(session.id)); });
    apply(event(RuntimeEventKind::token, newer, "new"));
    onMain([&] { EXPECT_EQ(model->pendingStreamBatchesBySession().at(session.id).text, "new"); });
    executor.advance(50ms);
    // The two begin() calls leave a user and an assistant turn each, so index 1 answers the older
    // request and index 3 the newer one. The size is asserted first because the indexing below is
    // unchecked.
    const auto turns = current().turns;
    ASSERT_EQ(turns.size(), 4u);
    EXPECT_EQ(turns[1].text, "");
    EXPECT_EQ(turns[3].text, "new");

    // With two assistant turns of one request, only the last one takes the event.
    onMain([&] {
        model->sessions.modify([&](auto& list) {
            // The fixture's session stands at index 1 of the list. The copy keeps the request ID
            // and the streaming state, so the two turns differ in nothing but their own ID, text
            // and position.
            KORVELTurn twin = list[1].turns.back();
            twin.id = UUID::random();
            twin.text.clear();
            list[1].turns.push_back(twin);
        });
    });
    // "new" has been flushed already, so the batch holds just "!" when completed arrives and
    // writes it to index 4.
    apply(event(RuntimeEventKind::token, newer, "!"));
    apply(event(RuntimeEventKind::completed, newer));
    const auto after = current().turns;
    EXPECT_EQ(after[3].text, "new");
    EXPECT_EQ(after[3].state, KORVELTurnState::streaming);
    EXPECT_EQ(after[4].text, "!");
    EXPECT_EQ(after[4].state, KORVELTurnState::completed);
}

TEST_F(WorkspaceStreamEventsTests, NonTerminalEventsFlushAndOnlyTheirOwnEffect) {
    const UUID requestID = begin();
    const std::size_t savesAtStart = saves();
    RuntimeEvent progress = event(RuntimeEventKind::requestProgress, requestID);
    progress.requestProgress = RuntimeRequestProgress{RuntimeRequestProgressStage::preparingDocument, 1, 4, 0.5};

    onMain([&] { model->stoppingRequestSessionIDs.modify([&](auto& ids) { ids.insert(session.id); }); });
    apply(progress);
    onMain([&] {
        EXPECT_FALSE(model->requestProgressBySession().contains(session.id)) << "a stopping request shows no progress";
        model->stoppingRequestSessionIDs.modify([&](auto& ids) { ids.erase(session.id); });
    });
    apply(progress);
    onMain([&] { EXPECT_EQ(model->requestProgressBySession().at(session.id), *progress.requestProgress); });
    apply(event(RuntimeEventKind::requestProgress, requestID));
    onMain([&] { EXPECT_FALSE(model->requestProgressBySession().contains(session.id)); });

    apply(event(RuntimeEventKind::token, requestID, "Hi"));
    apply(event(RuntimeEventKind::cancelling, requestID));
    EXPECT_EQ(assistant().text, "Hi") << "flushed at once";
    EXPECT_EQ(assistant().state, KORVELTurnState::streaming);
    // Running to idle lets no time pass, so this shows that cancelling queued no save of its own;
    // the checkpoint begun by its flush is still 300 ms away.
    executor.runUntilIdle();
    EXPECT_EQ(saves(), savesAtStart);

    // Gives the flush and the generationStarted event different times. Without this step the check
    // of generationStartedAt could not tell which of them set the value.
    executor.advance(1ms);
    apply(event(RuntimeEventKind::generationStarted, requestID));
    executor.runUntilIdle();
    EXPECT_EQ(saves(), savesAtStart + 1) << "generationStarted saves at once";
    EXPECT_EQ(assistant().generationMetrics->generationStartedAt, at(executor.now() - 1ms)) << "set by the first flush";
    onMain([&] { EXPECT_FALSE(model->generationCheckpointTasksBySession().contains(session.id)); });
    executor.advance(1s);
    EXPECT_EQ(saves(), savesAtStart + 1) << "the superseded checkpoint does not save";
}

// Each row sends a token whose plain text is "raw" and whose separated answer is "split", so the
// text in the turn tells which of the two was used. Whether rawModelOutput is kept then tells the
// projection route from the plain one.
TEST_F(WorkspaceStreamEventsTests, TheTurnsReasoningPresentationChoosesTheRoute) {
    const auto contract = [](KORVELReasoningOutputFormat format, std::optional<KORVELReasoningRuntimeAdapter> adapter,
                             std::int64_t version = 1) {
        KORVELReasoningOutputContract c;
        c.version = version;
        c.format = format;
        c.runtimeAdapter = adapter;
        if (format == KORVELReasoningOutputFormat::taggedText) {
            c.openingDelimiter = "<think>";
            c.closingDelimiter = "</think>";
        }
        return c;
    };
    const auto qwen = contract(KORVELReasoningOutputFormat::structuredChannels, KORVELReasoningRuntimeAdapter::qwenFlashThinking);
    const auto gemma = contract(KORVELReasoningOutputFormat::structuredChannels, KORVELReasoningRuntimeAdapter::gemmaThoughtChannel);
    // Version 0 makes the contract invalid while the adapter stays the same, so its row fails on
    // validity and not on the adapter.
    const auto brokenQwen = contract(KORVELReasoningOutputFormat::structuredChannels, KORVELReasoningRuntimeAdapter::qwenFlashThinking, 0);
    const auto unstructured = contract(KORVELReasoningOutputFormat::unstructured, std::nullopt);
    enum class Route { runtime, projection, plain };
    struct Row {
        const char* name;
        std::optional<bool> enabled;  // none: no presentation
        std::optional<KORVELReasoningOutputContract> contract;
        Route route;
    };
    // With presentation on, the raw text is kept and the contract decides whether the event's own
    // split is used. With it off, the split is used just for a valid contract with the qwen
    // adapter, and the other rows write plain text.
    const std::vector<Row> rows = {
        {"no presentation", std::nullopt, std::nullopt, Route::plain},
        {"on, no contract", true, std::nullopt, Route::projection},
        {"on, separating contract", true, qwen, Route::runtime},
        {"on, unstructured contract", true, unstructured, Route::projection},
        {"off, no contract", false, std::nullopt, Route::plain},
        {"off, other adapter", false, gemma, Route::plain},
        {"off, qwen adapter", false, qwen, Route::runtime},
        {"off, invalid qwen contract", false, brokenQwen, Route::plain},
    };
    for (const Row& row : rows) {
        SetUp();
        std::optional<KORVELReasoningPresentationSnapshot> presentation;
        if (row.enabled) {
            presentation.emplace();
            presentation->enabled = *row.enabled;
            presentation->contract = row.contract;
        }
        auto s = snapshot();
        begin(s, presentation);
        // The row with no presentation clears it on the turn by hand, so the result does not
        // depend on what begin() puts there when given none.
        if (!presentation) onMain([&] { model->sessions.modify([&](auto& list) { list[1].turns.back().reasoningPresentation.reset(); }); });
        RuntimeEvent token = event(RuntimeEventKind::token, s.requestID, "raw");
        token.reasoningUpdate = RuntimeReasoningOutputUpdate{false, {{KORVELReasoningSegmentKind::answer, "split"}}};
        apply(token);
        executor.advance(50ms);
        const KORVELTurn turn = assistant();
        switch (row.route) {
        case Route::runtime:
            EXPECT_EQ(turn.text, "split") << row.name;
            EXPECT_EQ(turn.rawModelOutput, "raw") << row.name;
            break;
        case Route::projection:
            EXPECT_EQ(turn.text, "raw") << row.name;
            EXPECT_EQ(turn.rawModelOutput, "raw") << row.name;
            break;
        case Route::plain:
            EXPECT_EQ(turn.text, "raw") << row.name;
            EXPECT_EQ(turn.rawModelOutput, std::nullopt) << row.name;
            EXPECT_EQ(turn.reasoningSegments, std::nullopt) << row.name;
            break;
        }
        // The checkpoint runs before the next row replaces the model, so no timer outlives it.
        executor.advance(1s);
    }
}

TEST_F(WorkspaceStreamEventsTests, ABatchOfOnlyReasoningUpdatesTheTurnWithoutTellingTheHandler) {
    KORVELReasoningPresentationSnapshot presentation;
    // `enabled` keeps its default here. The table in the routing test gives this contract the
    // runtime route with presentation on or off, so the default does not matter.
    presentation.contract = KORVELReasoningOutputContract{1, KORVELReasoningOutputFormat::structuredChannels, std::nullopt, std::nullopt,
                                                          KORVELReasoningRuntimeAdapter::qwenFlashThinking};
    auto s = snapshot();
    begin(s, presentation);
    RuntimeEvent token = event(RuntimeEventKind::token, s.requestID, "");
    token.reasoningUpdate = RuntimeReasoningOutputUpdate{false, {{KORVELReasoningSegmentKind::reasoning, "Thinking"}}};
    apply(token);
    const auto chunkAt = executor.now();
    executor.advance(50ms);
    const KORVELTurn turn = assistant();
    ASSERT_TRUE(turn.reasoningSegments);
    EXPECT_EQ(turn.reasoningSegments->front().text, "Thinking");
    // A chunk without raw text is not counted, yet it still moves updatedAt to its arrival time,
    // 50 ms before the flush.
    EXPECT_EQ(turn.generationMetrics->streamedChunkCount, 0);
    EXPECT_EQ(current().updatedAt, at(chunkAt));
    EXPECT_TRUE(handled.empty());
    executor.advance(1s);  // the checkpoint ends before the test does
}

TEST_F(WorkspaceStreamEventsTests, ACheckpointSavesOnlyASessionThatStillExists) {
    const UUID requestID = begin();
    const std::size_t savesAtStart = saves();
    apply(event(RuntimeEventKind::token, requestID, "Hi"));
    executor.advance(50ms);
    // Removes the fixture's session, at index 1, after the flush at 50 ms has started the
    // checkpoint. When that comes due at 350 ms it must find no session and skip the save.
    onMain([&] { model->sessions.modify([&](auto& list) { list.erase(list.begin() + 1); }); });
    executor.advance(300ms);
    EXPECT_EQ(saves(), savesAtStart);
}

// The request ID and the hard stop offer are cleared, but the stopping mark and the reserved
// memory must stay: giving the memory back here would count it as free while the worker is still
// being reset.
TEST_F(WorkspaceStreamEventsTests, ClearingDuringAWorkerResetKeepsTheStopAndTheMemory) {
    const UUID requestID = begin();
    const std::uint64_t reserved = reservedRequestBytes();
    // Without a reservation to begin with, the comparison at the end would hold as 0 == 0 and
    // prove nothing.
    ASSERT_GT(reserved, 0u);
    onMain([&] {
        model->resettingSessionWorkerIDs.modify([&](auto& ids) { ids.insert(session.id); });
        model->stoppingRequestSessionIDs.modify([&](auto& ids) { ids.insert(session.id); });
        model->hardStopAvailableSessionIDs.modify([&](auto& ids) { ids.insert(session.id); });
    });
    RuntimeEvent stopped = event(RuntimeEventKind::failed, requestID);
    stopped.errorCode = RuntimeErrorCode::hardStopped;
    apply(stopped);
    executor.runUntilIdle();
    onMain([&] {
        EXPECT_FALSE(model->generationRequestIDsBySession().contains(session.id));
        EXPECT_TRUE(model->stoppingRequestSessionIDs().contains(session.id));
        EXPECT_FALSE(model->hardStopAvailableSessionIDs().contains(session.id));
    });
    EXPECT_EQ(reservedRequestBytes(), reserved);
    EXPECT_EQ(worker->count("terminateWorkerAndWait"), 0u) << "nothing is settled while the reset owns the worker";
}

}  // namespace
}  // namespace korvel
