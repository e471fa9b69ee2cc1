/*
 * Runs one provider answer from checks to final state, on the main executor.
 * beginProviderGeneration refuses or accepts the request, adds a user turn and a streaming
 * assistant turn, records the request for its session and starts a task. That task,
 * streamProviderGeneration, prepares images, calls the provider client and reports progress to
 * apply as started, text, completed or ended events. The entry in providerRequestsBySession ties
 * the parts together: text is accepted only while its request ID matches that entry, so the entry
 * must exist before the task starts.
 */
#include <exception>
#include <string>
#include <vector>

#include "Application/Workspace/RequestExchangeTurns.h"
#include "Application/Workspace/ProviderStreamEvents.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Providers/PrivateModeError.h"
#include "Providers/ProviderImagePayload.h"

namespace korvel {

namespace {

constexpr std::string_view identityChangedMessage =
    "The Client model or companion identity changed before generation. Review this request and send it again.";

// Hands pieces of answer text to the model, in order, if it still exists; runs on the main
// executor.
Task<void> deliverProviderText(std::weak_ptr<WorkspaceModel*> weak, std::vector<std::string> pieces, UUID requestID, UUID sessionID) {
    // The lock keeps the cell with the model pointer, not the model itself. If it fails, the
    // pieces are dropped. The loop never suspends, so a batch is applied in one go.
    const auto alive = weak.lock();
    if (!alive) co_return;
    for (const std::string& piece : pieces) (*alive)->applyProviderText(piece, requestID, sessionID);
}

}  // namespace

// Each refusal comes before the first edit, so a refused request leaves the session's turns as
// they were.
void WorkspaceModel::beginProviderGeneration(const KORVELRequestSnapshot& snapshot, const ProviderConnection& connection,
                                             const std::optional<std::string>& credential, const UUID& sessionID, std::size_t sessionIndex) {
    assertOnMain();
    const std::string privateModeMessage = PrivateModeError(PrivateModeError::Case::localModelsOnly).description();
    if (privateModePreferences_->isEnabled()) {
        errorMessage.set(privateModeMessage);
        return;
    }
    // The index may be stale, so the ID at that position must match too. With two sessions, index
    // 2 stops at the size test before the list is read.
    if (sessionIndex >= sessions().size() || sessions()[sessionIndex].id != sessionID) return;
    KORVELSession session = sessions()[sessionIndex];
    // The provider is tested first because it is dereferenced further down when the active request
    // is recorded.
    if (!snapshot.provider ||
        !providerCompanionSnapshotIsValid(snapshot, session, connection, snapshot.retryOfRequestID.has_value())) {
        errorMessage.set(std::string(identityChangedMessage));
        return;
    }
    // The state is read once, and its epoch goes to the task as the permit. The request therefore
    // carries the epoch of the state tested here, not of a later one.
    const ProviderPrivacyGate::State gate = providerPrivacyGate_->state();
    if (gate.enabled) {
        errorMessage.set(privateModeMessage);
        return;
    }
    try {
        validateProviderAttachments(snapshot, connection);
    } catch (...) {
        errorMessage.set(errorDescription(std::current_exception()));
        return;
    }

    KORVELTurn user = RequestExchangeTurns::user(snapshot);
    // Blanked before the answer is derived from this turn, so answer() works from the empty
    // revision as well.
    user.modelRevision = "";
    KORVELTurn assistant = RequestExchangeTurns::answer(user);
    assistant.state = KORVELTurnState::streaming;
    // A turn that is still streaming must not carry a completion time.
    assistant.completedAt.reset();
    RequestExchangeTurns::append(session, std::move(user), std::move(assistant), now());
    editSessionAt(sessionIndex, [&](KORVELSession& edited) { edited = session; });
    (void)persist(session);

    const UUID requestID = snapshot.requestID;
    // Both maps are filled before the task starts, since applyProviderText drops text for a
    // request it can't find there. An older entry for the same session is replaced.
    generationRequestIDsBySession.modify([&](auto& map) { map.insert_or_assign(sessionID, requestID); });
    providerRequestsBySession.modify(
        [&](auto& map) { map.insert_or_assign(sessionID, ProviderActiveRequest{requestID, *snapshot.provider}); });
    refreshRequestRuntimeStatus();

    // The coroutine takes its arguments by value, because the references passed to this method may
    // be gone while the task still runs.
    WorkspaceTask stream =
        WorkspaceTask::start(mainExecutor_, streamProviderGeneration(sessionID, snapshot, connection, credential, gate.epoch));
    generationTasksBySession.modify([&](auto& map) { map.insert_or_assign(sessionID, std::move(stream)); });
}

// Drops a piece if private mode has been switched on since the request began, or if the session
// has no entry or one for another request. Late text from request A thus can't reach the answer of
// request B.
void WorkspaceModel::applyProviderText(const std::string& piece, const UUID& requestID, const UUID& sessionID) {
    assertOnMain();
    if (privateModePreferences_->isEnabled()) return;
    const auto& requests = providerRequestsBySession();
    const auto running = requests.find(sessionID);
    if (running == requests.end() || running->second.id != requestID) return;
    apply(ProviderStreamEvents::text(requestID, piece), sessionID);
}

// Every path that doesn't complete sends one ended event, even if stop was requested before the
// started event. Exceptions are kept in failure so that ending and cleanup happen in one place
// below.
Task<void> WorkspaceModel::streamProviderGeneration(UUID sessionID, KORVELRequestSnapshot snapshot, ProviderConnection connection,
                                                    std::optional<std::string> credential, std::uint64_t permitEpoch) {
    assertOnMain();
    const UUID requestID = snapshot.requestID;
    const std::stop_token token = co_await currentStopToken();
    std::exception_ptr failure;
    bool completed = false;
    if (!token.stop_requested()) {
        apply(ProviderStreamEvents::started(requestID), sessionID);
        try {
            Task<std::vector<ProviderImagePayload>> preparing = ProviderImagePayload::prepare(snapshot, sessionID, providerImageRootOverride_, *backgroundExecutor_);
            std::vector<ProviderImagePayload> images = co_await std::move(preparing);
            assertOnMain();
            // Stop may have been requested while the images were being prepared; nothing is sent
            // to the provider then.
            if (!token.stop_requested()) {
                const std::string modelID = snapshot.provider ? snapshot.provider->target.modelID : snapshot.modelID;
                // The handler holds the model weakly and the IDs by copy, so text that arrives
                // after the model has gone is harmless. Each batch is delivered on the main
                // executor.
                ProviderHTTPClient::TextHandler onText = [weak = lifetime_, &main = mainExecutor_, requestID, sessionID](std::vector<std::string> pieces) {
                    return deliverProviderText(weak, std::move(pieces), requestID, sessionID).on(main);
                };
                Task<ProviderGenerationOutcome> generating = providerClient_->generate(
                    connection, credential, modelID, snapshot.transmittedText, std::move(images), snapshot.parameters.effectiveMaxOutputTokens,
                    requestID, snapshot.companionProviderInstructions, ProviderPrivacyPermit{permitEpoch}, std::move(onText));
                const ProviderGenerationOutcome outcome = co_await std::move(generating);
                assertOnMain();
                // A request that finished while it was being stopped ends as stopped.
                if (!token.stop_requested()) {
                    // Usage is written first, so the turn already has its token counts when the
                    // completed event is applied.
                    recordProviderUsage(sessionID, requestID, modelID, outcome);
                    apply(ProviderStreamEvents::completed(requestID), sessionID);
                    // Set only after both calls return. If either throws, the request goes on to
                    // the ended event with that failure.
                    completed = true;
                }
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // A request stopped while it was still in flight ends as stopped, whatever else it met.
    if (!completed) apply(ProviderStreamEvents::ended(requestID, token.stop_requested() ? nullptr : failure), sessionID);

    const auto& requests = providerRequestsBySession();
    // A newer request may have replaced the entry during the waits. Only a matching ID may remove
    // it, otherwise the newer request would lose its text.
    if (const auto running = requests.find(sessionID); running != requests.end() && running->second.id == requestID) {
        providerRequestsBySession.modify([&](auto& map) { map.erase(sessionID); });
        if (disconnectingProviderSessions().contains(sessionID)) disconnectingProviderSessions.modify([&](auto& ids) { ids.erase(sessionID); });
    }
    refreshRequestRuntimeStatus();
}

// Writes the reported token counts to the assistant turn of this request. Nothing happens if the
// session or the turn no longer exists.
void WorkspaceModel::recordProviderUsage(const UUID& sessionID, const UUID& requestID, const std::string& requestedModel,
                                         const ProviderGenerationOutcome& outcome) {
    const KORVELSession* session = findSession(sessionID);
    if (session == nullptr) return;
    // Searches from the end, so the latest matching assistant turn is the one updated.
    for (auto turn = session->turns.rbegin(); turn != session->turns.rend(); ++turn) {
        if (turn->requestID != requestID || turn->role != KORVELTurnRole::assistant) continue;
        // Turns the reverse position into a forward index for use on the session handed to the
        // edit. With four turns, a match on the last gives 4 - 1 = 3 and a match on the first
        // gives 1 - 1 = 0.
        const std::size_t index = static_cast<std::size_t>(std::distance(turn, session->turns.rend()) - 1);
        (void)editSession(sessionID, [&](KORVELSession& edited) {
            // Metrics already on the turn are kept; only the two counts and the note are
            // overwritten.
            KORVELGenerationMetrics metrics = edited.turns[index].generationMetrics.value_or(KORVELGenerationMetrics::fresh());
            metrics.exactPromptTokens = outcome.promptTokens;
            metrics.exactGeneratedTokens = outcome.completionTokens;
            metrics.note = ProviderStreamEvents::usageNote(requestedModel, outcome);
            edited.turns[index].generationMetrics = std::move(metrics);
        });
        return;
    }
}

}  // namespace korvel
