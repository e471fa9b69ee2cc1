/*
 * Applies runtime events to the assistant turn of the request a Session is generating. Tokens go
 * into a stream buffer, and other kinds of event flush that buffer first, so the text is in place
 * before the state changes. Progress events touch just the progress map. Start and terminal events
 * edit the turn and save the Session, and a terminal one also clears the generation and informs
 * the update handler.
 */
#include <string>

#include "Application/Workspace/WorkspaceModel.h"

namespace korvel {

namespace {

// An empty result tells apply that the generation is not over.
std::optional<KORVELTurnState> terminalState(RuntimeEventKind kind) {
    switch (kind) {
    case RuntimeEventKind::completed:
        return KORVELTurnState::completed;
    case RuntimeEventKind::cancelled:
        return KORVELTurnState::cancelled;
    case RuntimeEventKind::failed:
        return KORVELTurnState::failed;
    default:
        return std::nullopt;
    }
}

}  // namespace

void WorkspaceModel::apply(const RuntimeEvent& event, const UUID& sessionID) {
    assertOnMain();
    const auto& generations = generationRequestIDsBySession();
    const auto current = generations.find(sessionID);
    // Drops late events: once the Session is generating request B, a token still arriving for A
    // changes nothing.
    if (current == generations.end() || current->second != event.requestID) return;
    const UUID requestID = event.requestID;

    const auto locate = [&]() -> std::optional<std::pair<std::size_t, std::size_t>> {
        const auto& list = sessions();
        for (std::size_t s = 0; s < list.size(); ++s) {
            if (list[s].id != sessionID) continue;
            const auto& turns = list[s].turns;
            // Searches from the newest turn back, and the role test passes over other turns with
            // the same request id.
            for (std::size_t t = turns.size(); t-- > 0;) {
                if (turns[t].requestID == requestID && turns[t].role == KORVELTurnRole::assistant) return std::pair{s, t};
            }
            return std::nullopt;
        }
        return std::nullopt;
    };
    if (!locate()) return;
    // One timestamp serves the whole event, so completedAt and updatedAt agree.
    const Date at = now();

    if (event.kind == RuntimeEventKind::token) {
        // A token event without text is buffered as an empty string, so its reasoning update still
        // gets through.
        bufferStreamedChunk(event.text.value_or(std::string()), event.reasoningUpdate, at, requestID, sessionID);
        return;
    }
    flushPendingStreamBatch(sessionID, requestID);

    const std::optional<KORVELTurnState> terminal = terminalState(event.kind);
    if (event.kind == RuntimeEventKind::requestProgress) {
        // During a stop, a late report must not change the progress entry.
        if (isStoppingRequest(sessionID)) return;
        if (event.requestProgress) {
            requestProgressBySession.modify([&](auto& map) { map.insert_or_assign(sessionID, *event.requestProgress); });
        } else if (requestProgressBySession().contains(sessionID)) {
            // A progress event without a payload means that there is nothing left to show.
            requestProgressBySession.modify([&](auto& map) { map.erase(sessionID); });
        }
        return;
    }
    if (event.kind != RuntimeEventKind::generationStarted && !terminal) return;

    // The flush leaves the positions alone, but look again rather than rely on it.
    const auto position = locate();
    if (!position) return;
    const std::size_t sessionIndex = position->first;
    const std::size_t turnIndex = position->second;

    if (terminal) {
        // The request has ended by itself, so a scheduled escalation must not fire any more.
        if (cancellationEscalationTasksBySession().contains(sessionID)) {
            cancellationEscalationTasksBySession.modify([&](auto& tasks) {
                tasks.at(sessionID).cancel();
                tasks.erase(sessionID);
            });
        }
    }
    editSessionAt(sessionIndex, [&](KORVELSession& session) {
        KORVELTurn& turn = session.turns[turnIndex];
        if (!terminal) {
            turn.recordGenerationStarted(at);
        } else {
            turn.state = *terminal;
            turn.completedAt = at;
            // A failed generation's figures are not the runtime's account of a finished answer.
            if (*terminal != KORVELTurnState::failed && event.generationMetrics) turn.recordRuntimeCompletion(*event.generationMetrics);
            turn.recordTerminal(at);
            if (*terminal == KORVELTurnState::failed) {
                turn.errorCode = event.errorCode;
                turn.errorMessage = event.message;
            }
            turn.finalizeReasoningOutputRetention();
        }
        session.updatedAt = at;
    });
    // Follows the edit, so the turn already has its final state when the generation is cleared.
    if (terminal) clearGeneration(sessionID, requestID);

    // This save supersedes a pending checkpoint.
    if (generationCheckpointTasksBySession().contains(sessionID)) {
        generationCheckpointTasksBySession.modify([&](auto& tasks) {
            tasks.at(sessionID).cancel();
            tasks.erase(sessionID);
        });
    }
    const KORVELSession* saved = findSession(sessionID);
    if (saved == nullptr) return;
    (void)persist(*saved);

    if (terminal && assistantTurnUpdateHandler) {
        const KORVELSession* after = findSession(sessionID);
        // The Session was saved and its generation cleared since the index was found, so the index
        // is checked again before use.
        if (after == nullptr || turnIndex >= after->turns.size()) return;
        const KORVELTurn& turn = after->turns[turnIndex];
        assistantTurnUpdateHandler(turn.id.uuidString(), turn.finalAnswerText(), false);
    }
}

}  // namespace korvel
