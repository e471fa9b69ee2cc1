/*
 * Validates the options text of a request on the background executor and then passes the request
 * on to generation. prepareFlashConfiguration claims the session for one request ID and starts
 * validateFlashConfiguration as a stored task. When the result arrives, the task ends silently if
 * it was stopped or if the epoch or the claim has moved on. Otherwise it clears the claim and
 * either starts generation, waits for the model or reports invalid options.
 */
#include <optional>
#include <stop_token>
#include <string>

#include "Application/Workspace/BrightArcConfigurationValidation.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel {

void WorkspaceModel::prepareFlashConfiguration(const KORVELRequestSnapshot& draftSnapshot, const std::string& source,
                                               const CuratedModel& model, const UUID& sessionID) {
    assertOnMain();
    const std::uint64_t epoch = preparationEpoch(sessionID);
    // The claim is set before the task starts, because the task later compares its own request ID
    // with it.
    requestPreparationIDsBySession.modify([&](auto& map) { map[sessionID] = draftSnapshot.requestID; });
    refreshRequestRuntimeStatus();
    WorkspaceTask task = WorkspaceTask::start(mainExecutor_, validateFlashConfiguration(draftSnapshot, source, model, sessionID, epoch));
    requestPreparationTasksBySession.modify([&](auto& map) { map.insert_or_assign(sessionID, task); });
}

Task<void> WorkspaceModel::validateFlashConfiguration(KORVELRequestSnapshot draft, std::string source, CuratedModel model, UUID sessionID,
                                                      std::uint64_t epoch) {
    assertOnMain();
    const UUID requestID = draft.requestID;
    const std::stop_token stop = co_await currentStopToken();
    std::optional<RuntimeBrightArcRequest> validated;
    bool cancelled = false;
    try {
        auto validation = BrightArcConfigurationValidation::request(std::move(source), *backgroundExecutor_);
        validated = co_await std::move(validation);
    } catch (const CancellationError&) {
        cancelled = true;
    } catch (...) {
        // Options that are not valid; reported below unless the request was superseded.
    }
    assertOnMain();

    if (validated) {
        if (stop.stop_requested()) co_return;
        if (!preparationMayContinue(sessionID, epoch) || !ownsRequestPreparation(sessionID, requestID)) co_return;
        const KORVELSession* session = findSession(sessionID);
        // Looked up only after the await, since the session may have been deleted, archived or
        // given another model meanwhile. In those cases the draft is dropped without a message.
        if (session == nullptr || session->isArchived || !sessionSelectionMatches(*session, draft)) co_return;
        KORVELRequestSnapshot configured = draft;
        configured.brightArc = std::move(*validated);
        clearRequestPreparation(sessionID, requestID, false);
        // A loaded model can generate at once; otherwise the configured request has to wait until
        // the model is ready.
        if (isModelLoaded(model.id, sessionID)) {
            prepareGeneration(configured, sessionID);
        } else {
            prepareGenerationWhenModelIsReady(configured, sessionID, model);
        }
        co_return;
    }

    if (cancelled || stop.stop_requested()) co_return;
    if (!preparationMayContinue(sessionID, epoch) || !ownsRequestPreparation(sessionID, requestID)) co_return;
    clearRequestPreparation(sessionID, requestID, false);
    errorMessage.set(std::string(brightArcOptionsInvalidMessage));
    failPendingSubmission(sessionID, requestID, std::string(brightArcOptionsInvalidMessage));
}

}  // namespace korvel
