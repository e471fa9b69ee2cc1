/*
 * Streamed chunks gather in one batch per Session, and a one-shot timer moves that batch into the
 * request's assistant turn. bufferStreamedChunk fills the batch and starts the timer,
 * flushPendingStreamBatch applies it and asks for a delayed checkpoint, and clearGeneration ends
 * the request and drops what is still waiting. The entry in generationRequestIDsBySession is the
 * gate: once it is gone or names another request, a flush or clear for the old request does
 * nothing. So a last flush has to come before clearGeneration, or the buffered tail is lost.
 */
#include <memory>
#include <string>

#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELPlatform/Async/Sleep.h"
#include "KORVELPlatform/Async/Start.h"

namespace korvel {

namespace {

// How a batch reaches the turn: already split by the runtime, split here from the whole raw
// output, or appended as it is.
enum class StreamRoute { runtime, projection, plain };

// Without a presentation the text is appended as it is. With an enabled one, a missing contract or
// one that cannot separate falls back to projection, so the split still happens here.
StreamRoute streamRoute(const std::optional<KORVELReasoningPresentationSnapshot>& presentation) {
    if (!presentation) return StreamRoute::plain;
    const auto& contract = presentation->contract;
    if (presentation->enabled) {
        if (!contract) return StreamRoute::projection;
        return contract->supportsSeparation() ? StreamRoute::runtime : StreamRoute::projection;
    }
    // Presentation is disabled here, yet a separating qwenFlashThinking contract still takes the
    // runtime route; all other cases append plainly.
    if (!contract || contract->runtimeAdapter != KORVELReasoningRuntimeAdapter::qwenFlashThinking) return StreamRoute::plain;
    return contract->supportsSeparation() ? StreamRoute::runtime : StreamRoute::plain;
}

// The index of the request's last assistant turn, or -1.
std::ptrdiff_t assistantTurnIndex(const KORVELSession& session, const UUID& requestID) {
    // The index is signed so that the loop can step below zero: with no turns it starts at -1 and
    // the body never runs.
    for (auto index = static_cast<std::ptrdiff_t>(session.turns.size()) - 1; index >= 0; --index) {
        const KORVELTurn& turn = session.turns[static_cast<std::size_t>(index)];
        if (turn.requestID == requestID && turn.role == KORVELTurnRole::assistant) return index;
    }
    return -1;
}

bool isCurrentGeneration(const WorkspaceModel& model, const UUID& sessionID, const UUID& requestID) {
    const auto& generations = model.generationRequestIDsBySession();
    const auto found = generations.find(sessionID);
    return found != generations.end() && found->second == requestID;
}

// Identifiers are taken by value because the coroutine outlives the caller's references. The weak
// pointer lets the model go away during the sleep, so it is locked only afterwards.
Task<void> flushAfterDelay(std::weak_ptr<WorkspaceModel*> weak, UUID sessionID, UUID requestID) {
    try {
        co_await sleep(WorkspaceModel::streamFlushDelay);
    } catch (const CancellationError&) {
        co_return;
    }
    const auto alive = weak.lock();
    if (!alive) co_return;
    WorkspaceModel& model = **alive;
    // The timer takes its own entry out before flushing. bufferStreamedChunk starts no timer while
    // an entry exists, so a leftover one would keep later chunks waiting without a flush, even
    // when the flush below returns early.
    if (model.streamFlushTasksBySession().contains(sessionID)) {
        model.streamFlushTasksBySession.modify([&](auto& tasks) { tasks.erase(sessionID); });
    }
    model.flushPendingStreamBatch(sessionID, requestID);
}

Task<void> checkpointAfterDelay(std::weak_ptr<WorkspaceModel*> weak, UUID sessionID) {
    try {
        co_await sleep(WorkspaceModel::generationCheckpointDelay);
    } catch (const CancellationError&) {
        co_return;
    }
    const auto alive = weak.lock();
    if (!alive) co_return;
    WorkspaceModel& model = **alive;
    // Removed before the write, so a change that comes later can schedule its own checkpoint.
    if (model.generationCheckpointTasksBySession().contains(sessionID)) {
        model.generationCheckpointTasksBySession.modify([&](auto& tasks) { tasks.erase(sessionID); });
    }
    // A Session deleted meanwhile is not written back.
    if (const KORVELSession* session = model.findSession(sessionID)) (void)model.persist(*session);
}

// Releases a finished request's memory in the ledger, then settles the Session's worker.
Task<void> releaseRequestThenSettle(std::weak_ptr<WorkspaceModel*> weak, std::shared_ptr<SessionWorkerMemorySupervisor> supervisor,
                                    UUID requestID, UUID sessionID) {
    // A failed release is swallowed so that the settling below still runs. The supervisor is held
    // by shared pointer and so outlasts the model if that goes away during the wait.
    try {
        auto releasing = supervisor->releaseRequest(requestID, sessionID);
        co_await std::move(releasing);
    } catch (...) {
        // The ledger keeps no reservation it cannot find; nothing more to give back.
    }
    const auto alive = weak.lock();
    if (!alive) co_return;
    WorkspaceModel& model = **alive;
    model.settleSessionWorkerAfterTerminalWork(sessionID);
}

}  // namespace

void WorkspaceModel::bufferStreamedChunk(std::string_view text, const std::optional<RuntimeReasoningOutputUpdate>& reasoningUpdate,
                                         Date at, const UUID& requestID, const UUID& sessionID) {
    assertOnMain();
    // The subscript creates the batch on the Session's first chunk; later chunks join it.
    pendingStreamBatchesBySession.modify([&](auto& batches) { batches[sessionID].append(text, reasoningUpdate, at); });
    // A running timer is left alone rather than restarted, so a steady stream cannot keep pushing
    // the flush back. The chunk is already in the batch and goes out with that timer.
    if (streamFlushTasksBySession().contains(sessionID)) return;
    WorkspaceTask timer = WorkspaceTask::start(mainExecutor_, flushAfterDelay(lifetime_, sessionID, requestID));
    streamFlushTasksBySession.modify([&](auto& tasks) { tasks.insert_or_assign(sessionID, std::move(timer)); });
}

void WorkspaceModel::flushPendingStreamBatch(const UUID& sessionID, const UUID& requestID) {
    assertOnMain();
    // Checked before the batch is taken out, so a late call for an old request cannot consume text
    // that belongs to the current one.
    if (!isCurrentGeneration(*this, sessionID, requestID)) return;
    if (!pendingStreamBatchesBySession().contains(sessionID)) return;
    // Extracting moves the batch out of the map, so the same text cannot be applied twice and the
    // next chunk begins a new batch. From here on, a missing Session or turn means the batch is
    // dropped.
    PendingStreamBatch batch =
        pendingStreamBatchesBySession.modify([&](auto& batches) { return std::move(batches.extract(sessionID).mapped()); });
    // Both dates are dereferenced during the edit below, so a batch without them ends here.
    if (!batch.firstChunkAt || !batch.lastChunkAt) return;

    const auto& list = sessions();
    std::size_t sessionIndex = 0;
    while (sessionIndex < list.size() && list[sessionIndex].id != sessionID) ++sessionIndex;
    if (sessionIndex == list.size()) return;
    const std::ptrdiff_t turnIndex = assistantTurnIndex(list[sessionIndex], requestID);
    if (turnIndex < 0) return;

    std::optional<std::pair<std::string, std::string>> changedAnswer;
    editSessionAt(sessionIndex, [&](KORVELSession& session) {
        KORVELTurn& turn = session.turns[static_cast<std::size_t>(turnIndex)];
        const StreamRoute route = streamRoute(turn.reasoningPresentation);
        // While the answer is the turn's text, a plain append changes it exactly when the batch
        // has text; otherwise the answer before is kept (only the answer, never the transcript).
        const bool answerIsText = !turn.isReasoningSeparationActive() || !turn.reasoningSegments;
        const bool tells = static_cast<bool>(assistantTurnUpdateHandler);
        const bool compares = tells && !(route == StreamRoute::plain && answerIsText);
        const std::string answerBefore = compares ? turn.finalAnswerText() : std::string();
        switch (route) {
        case StreamRoute::runtime:
            turn.applyRuntimeReasoningOutput(batch.text, batch.reasoningUpdates);
            break;
        case StreamRoute::projection: {
            // Projection works on the whole output, not on the new piece: with "ab" stored and
            // "cd" in the batch, it receives "abcd". The turn's text stands in while no raw output
            // has been kept.
            std::string raw = turn.rawModelOutput ? *turn.rawModelOutput : turn.text;
            raw += batch.text;
            turn.projectReasoningOutput(raw);
            break;
        }
        case StreamRoute::plain:
            turn.text += batch.text;
            break;
        }
        turn.recordStreamedBatch(batch.text, batch.chunkCount, *batch.firstChunkAt, *batch.lastChunkAt);
        if (compares) {
            std::string answerAfter = turn.finalAnswerText();
            // A batch that leaves the final answer as it was, for example one that adds only
            // reasoning, produces no update.
            if (answerAfter != answerBefore) changedAnswer.emplace(turn.id.uuidString(), std::move(answerAfter));
        } else if (tells && !batch.text.empty()) {
            changedAnswer.emplace(turn.id.uuidString(), turn.text);
        }
        // The last chunk's time is used, not the time of the flush. idleCachedSessionIDs orders
        // Sessions by this value.
        session.updatedAt = *batch.lastChunkAt;
    });
    // Called after the edit has finished, with copies of the identifier and answer, so the handler
    // does not depend on references into the turn.
    if (changedAnswer && assistantTurnUpdateHandler) assistantTurnUpdateHandler(changedAnswer->first, changedAnswer->second, true);
    scheduleGenerationCheckpoint(sessionID);
}

// Batches flushed while a checkpoint is pending share its single write, which saves the Session as
// it stands when the delay ends. clearGeneration does not cancel this timer, so a pending write
// still happens after the request is over.
void WorkspaceModel::scheduleGenerationCheckpoint(const UUID& sessionID) {
    assertOnMain();
    if (generationCheckpointTasksBySession().contains(sessionID)) return;
    WorkspaceTask timer = WorkspaceTask::start(mainExecutor_, checkpointAfterDelay(lifetime_, sessionID));
    generationCheckpointTasksBySession.modify([&](auto& tasks) { tasks.insert_or_assign(sessionID, std::move(timer)); });
}

// Ends a request once: the gate entry is erased on the way, so a second call with the same
// identifiers returns at the check and does not release memory again.
void WorkspaceModel::clearGeneration(const UUID& sessionID, const UUID& requestID) {
    assertOnMain();
    if (!isCurrentGeneration(*this, sessionID, requestID)) return;
    const auto removeTask = [&](Observed<TaskMap>& tasks) {
        if (!tasks().contains(sessionID)) return;
        tasks.modify([&](auto& map) {
            // Cancelled before it is erased, since the handle is gone afterwards. A flush timer
            // still asleep then ends through its CancellationError branch without touching the
            // model.
            map.at(sessionID).cancel();
            map.erase(sessionID);
        });
    };
    removeTask(cancellationEscalationTasksBySession);
    if (hardStopAvailableSessionIDs().contains(sessionID)) hardStopAvailableSessionIDs.modify([&](auto& ids) { ids.erase(sessionID); });
    removeTask(streamFlushTasksBySession);
    if (pendingStreamBatchesBySession().contains(sessionID)) pendingStreamBatchesBySession.modify([&](auto& map) { map.erase(sessionID); });
    if (requestProgressBySession().contains(sessionID)) requestProgressBySession.modify([&](auto& map) { map.erase(sessionID); });
    // While a Hard Stop resets the worker, the Session stays stopping until the reset ends.
    const bool resetting = resettingSessionWorkerIDs().contains(sessionID);
    // If the mark is kept because of a reset, the Finish guard in releaseSessionWorker can remove
    // it later, provided that no request of the Session is current by then.
    if (!resetting && stoppingRequestSessionIDs().contains(sessionID)) stoppingRequestSessionIDs.modify([&](auto& ids) { ids.erase(sessionID); });
    generationRequestIDsBySession.modify([&](auto& map) { map.erase(sessionID); });
    // The generation task runs on to the end of its stream; later events stop at the gate.
    if (generationTasksBySession().contains(sessionID)) generationTasksBySession.modify([&](auto& map) { map.erase(sessionID); });

    // During a reset the request's memory stays committed until the worker's exit is confirmed.
    if (!providerRequestsBySession().contains(sessionID) && !resetting) {
        // With a supervisor the ledger release has to be awaited, so settling moves into a
        // detached task and may happen after this call returns. Without one there is nothing to
        // wait for.
        if (sessionWorkerMemorySupervisor_) {
            detach(mainExecutor_, releaseRequestThenSettle(lifetime_, sessionWorkerMemorySupervisor_, requestID, sessionID));
        } else {
            settleSessionWorkerAfterTerminalWork(sessionID);
        }
    }
    refreshRequestRuntimeStatus();
}

}  // namespace korvel
