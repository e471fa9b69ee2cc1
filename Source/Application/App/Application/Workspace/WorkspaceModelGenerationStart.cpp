#include <exception>
#include <memory>
#include <string>

#include "Application/Workspace/RequestExchangeTurns.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELCore/Runtime/RuntimeContractError.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Runtime/WorkerError.h"

namespace korvel {

namespace {

// The model while it lives. Never held across a suspension: only the weak handle tells whether
// the model outlived it.
WorkspaceModel* lockedModel(const std::weak_ptr<WorkspaceModel*>& weak) {
    const auto alive = weak.lock();
    return alive ? *alive : nullptr;
}

// What a broken stream leaves on the turn: the runtime could not be reached or went away.
RuntimeEvent streamFailureEvent(const UUID& requestID, std::string description) {
    RuntimeEvent event;
    event.protocolVersion = RuntimeContract::protocolVersion;
    event.requestID = requestID;
    event.sequence = 0;
    event.kind = RuntimeEventKind::failed;
    event.errorCode = RuntimeErrorCode::serviceUnavailable;
    event.message = std::move(description);
    return event;
}

// The text a person reads on the turn. A broken contract carries no text of its own, so it reads
// as the other protocol faults of the runtime do.
std::string brokenStreamDescription(const std::exception_ptr& failure) {
    if (!failure) return errorDescription(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const RuntimeContractError&) {
        return WorkerError(WorkerError::Case::invalidMessage).description();
    } catch (...) {
        return errorDescription(failure);
    }
}

// After a stream that could not be opened or broke: the fallback when nothing was produced, else
// (or when it declines) runtime recovery.
Task<void> handleBrokenStream(std::weak_ptr<WorkspaceModel*> weak, UUID sessionID, KORVELRequestSnapshot snapshot,
                              std::exception_ptr failure) {
    const std::stop_token token = co_await currentStopToken();
    // The operation that cancelled the task owns the outcome.
    if (token.stop_requested()) co_return;
    WorkspaceModel* model = lockedModel(weak);
    if (model == nullptr) co_return;
    const UUID requestID = snapshot.requestID;
    model->flushPendingStreamBatch(sessionID, requestID);
    const bool noOutput = model->assistantProducedNoOutput(requestID, sessionID);
    const std::string description = brokenStreamDescription(failure);
    model->apply(streamFailureEvent(requestID, description), sessionID);
    // A Session that was deleted or archived, or whose worker another caller releases, gets neither
    // a fallback nor a recovery; the recovery only makes sure the broken worker goes.
    if (noOutput && model->runtimeRecoveryMayContinue(sessionID)) {
        auto fallback = model->attemptFallback(snapshot, sessionID, RuntimeErrorCode::serviceUnavailable, description, true, false);
        if (co_await std::move(fallback)) co_return;
        model = lockedModel(weak);
        if (model == nullptr) co_return;
    }
    auto recovery = model->recoverRuntimeAfterInterruption(sessionID);
    co_await std::move(recovery);
}

// Opens the runtime's stream of the request and applies each event on the main executor.
Task<void> runGeneration(std::weak_ptr<WorkspaceModel*> weak, UUID sessionID, KORVELRequestSnapshot snapshot,
                         std::optional<RuntimeReasoningRequest> reasoning) {
    std::exception_ptr failure;
    {
        WorkspaceModel* owner = lockedModel(weak);
        if (owner == nullptr) co_return;
        // Kept for as long as the stream: a client outlives the streams it returned.
        std::shared_ptr<RuntimeServing> client = owner->runtimeClientFor(sessionID);
        std::optional<AsyncStream<RuntimeEvent>> stream;
        try {
            stream.emplace(client->streamGeneration(
                snapshot.modelID, snapshot.modelRevision, snapshot.transmittedText,
                snapshot.mediaReferences.value_or(std::vector<RuntimeMediaReference>{}), snapshot.parameters.effectiveMaxOutputTokens,
                snapshot.requestID, sessionID, reasoning, snapshot.brightArc,
                snapshot.persona ? std::optional<std::string>(snapshot.persona->instructions) : std::nullopt));
        } catch (...) {
            failure = std::current_exception();
        }
        while (!failure) {
            std::optional<RuntimeEvent> event;
            try {
                event = co_await stream->next();
            } catch (...) {
                failure = std::current_exception();
                break;
            }
            if (!event) co_return;
            WorkspaceModel* model = lockedModel(weak);
            if (model == nullptr) co_return;
            model->apply(*event, sessionID);
            if (event->kind != RuntimeEventKind::failed || !model->assistantProducedNoOutput(snapshot.requestID, sessionID)) continue;
            const std::optional<RuntimeErrorCode> reasonCode = WorkspaceModel::fallbackReasonCode(event->errorCode);
            if (!reasonCode) co_return;
            std::string reason = event->message.value_or(std::string(WorkspaceModel::failedBeforeOutputReason));
            auto fallback = model->attemptFallback(snapshot, sessionID, *reasonCode, std::move(reason), true, false);
            if (co_await std::move(fallback)) co_return;
        }
    }
    auto handling = handleBrokenStream(std::move(weak), sessionID, std::move(snapshot), failure);
    co_await std::move(handling);
}

// After a refused persona: the prepared request goes, with its memory or with the whole worker.
Task<void> withdrawPreparedRequest(std::weak_ptr<WorkspaceModel*> weak, UUID sessionID, UUID requestID) {
    WorkspaceModel* model = lockedModel(weak);
    if (model == nullptr) co_return;
    std::shared_ptr<RuntimeServing> client = model->runtimeClientFor(sessionID);
    bool cancelled = false;
    try {
        auto cancelling = client->cancel(requestID);
        cancelled = co_await std::move(cancelling);
    } catch (...) {
        cancelled = false;
    }
    model = lockedModel(weak);
    if (model == nullptr) co_return;
    if (cancelled) {
        if (SessionWorkerMemorySupervisor* supervisor = model->sessionWorkerMemorySupervisor()) {
            try {
                auto releasing = supervisor->releaseRequest(requestID, sessionID);
                co_await std::move(releasing);
            } catch (...) {
                // Nothing left to give back.
            }
        }
    } else {
        auto releasing = model->releaseSessionWorker(sessionID, false);
        (void)co_await std::move(releasing);
    }
    model = lockedModel(weak);
    if (model != nullptr) model->refreshRequestRuntimeStatus();
}

}  // namespace

std::optional<RuntimeErrorCode> WorkspaceModel::fallbackReasonCode(const std::optional<RuntimeErrorCode>& eventCode) {
    if (!eventCode) return RuntimeErrorCode::generationFailed;
    switch (*eventCode) {
    case RuntimeErrorCode::insufficientMemory:
    case RuntimeErrorCode::modelLoadFailed:
    case RuntimeErrorCode::generationFailed:
    case RuntimeErrorCode::outputBudgetFailed:
    case RuntimeErrorCode::serviceUnavailable:
        return *eventCode;
    default:
        return std::nullopt;
    }
}

void WorkspaceModel::beginGeneration(const KORVELRequestSnapshot& requestSnapshot, const UUID& sessionID, std::size_t sessionIndex,
                                     std::optional<KORVELReasoningPresentationSnapshot> reasoningPresentation) {
    assertOnMain();
    const UUID requestID = requestSnapshot.requestID;
    const auto& list = sessions();
    // The caller passes where the Session stands; a stale index is corrected rather than trusted.
    if (sessionIndex >= list.size() || list[sessionIndex].id != sessionID) {
        sessionIndex = 0;
        while (sessionIndex < list.size() && list[sessionIndex].id != sessionID) ++sessionIndex;
    }
    const bool personaFits = personaSnapshotIsValid(requestSnapshot, sessionID);
    if (!personaFits || sessionIndex >= list.size()) {
        if (!personaFits) {
            errorMessage.set(std::string(generationPersonaMismatchMessage));
            failPendingSubmission(sessionID, requestID, std::string(generationPersonaMismatchMessage));
        }
        detach(mainExecutor_, withdrawPreparedRequest(lifetime_, sessionID, requestID));
        return;
    }

    const auto& submissions = pendingSessionSubmissions();
    if (const auto pending = submissions.find(sessionID); pending != submissions.end() && pending->second.requestID == requestID) {
        pendingSessionSubmissions.modify([&](auto& map) { map.erase(sessionID); });
    }

    KORVELTurn user = RequestExchangeTurns::user(requestSnapshot);

    KORVELReasoningPresentationSnapshot presentation =
        reasoningPresentation ? std::move(*reasoningPresentation)
                              : reasoningPresentationSnapshot(requestSnapshot.modelID, requestSnapshot.modelRevision, requestSnapshot.brightArc);
    std::optional<RuntimeReasoningRequest> reasoning = presentation.runtimeRequest();

    KORVELTurn assistant = RequestExchangeTurns::answer(user);
    assistant.state = KORVELTurnState::streaming;
    assistant.completedAt.reset();
    assistant.reasoningPresentation = std::move(presentation);

    const Date updatedAt = now();
    editSessionAt(sessionIndex,
                  [&](KORVELSession& session) { RequestExchangeTurns::append(session, std::move(user), std::move(assistant), updatedAt); });
    (void)persist(sessions()[sessionIndex]);

    generationRequestIDsBySession.modify([&](auto& map) { map.insert_or_assign(sessionID, requestID); });
    // A recovery that gave up left its banner until the Local runtime served a request again.
    if (errorMessage() == runtimeRecoveryFailedMessage) errorMessage.set(std::nullopt);
    refreshRequestRuntimeStatus();
    WorkspaceTask task = WorkspaceTask::start(mainExecutor_, runGeneration(lifetime_, sessionID, requestSnapshot, std::move(reasoning)));
    generationTasksBySession.modify([&](auto& map) { map.insert_or_assign(sessionID, std::move(task)); });
}

bool WorkspaceModel::assistantProducedNoOutput(const UUID& requestID, const UUID& sessionID) const {
    assertOnMain();
    const KORVELSession* session = findSession(sessionID);
    if (session == nullptr) return false;
    for (auto turn = session->turns.rbegin(); turn != session->turns.rend(); ++turn) {
        if (turn->requestID != requestID || turn->role != KORVELTurnRole::assistant) continue;
        return turn->text.empty() && (!turn->rawModelOutput || turn->rawModelOutput->empty()) &&
               (!turn->generationMetrics || turn->generationMetrics->streamedChunkCount == 0);
    }
    return false;
}

}  // namespace korvel
