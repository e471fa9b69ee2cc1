/*
 * Moves a failed request to another installed model without changing the Session's selection.
 * attemptFallback filters out requests that may not fall back, releases the Session's worker, has
 * loadFallbackModel bring up the replacement, then rewrites the stored prompt state and hands a
 * new request to prepareGeneration. Session state is read afresh after the suspensions, because
 * the Session can be archived, deleted or switched to another model meanwhile. Old turns are left
 * alone until the replacement model is ready.
 */
#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string>

#include "Application/Workspace/FallbackRequestPersona.h"
#include "Application/Workspace/SessionWorkerMemoryAdmissionError.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Attachments/KORVELAttachmentVocabulary.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Runtime/RuntimeClientError.h"

namespace korvel {

namespace {

constexpr std::string_view fallbackLoadFailedPrefix = "The selected model failed, and KORVEL could not prepare fallback ";

// Failures another model may overcome; stops, deadlines, repetition and media or protocol faults
// would fail on any model.
bool fallsBack(RuntimeErrorCode code) {
    switch (code) {
        case RuntimeErrorCode::insufficientMemory:
        case RuntimeErrorCode::modelLoadFailed:
        case RuntimeErrorCode::generationFailed:
        case RuntimeErrorCode::outputBudgetFailed:
        case RuntimeErrorCode::serviceUnavailable: return true;
        // A code added later does not fall back until it is listed above.
        default: return false;
    }
}

// Two attachments of the same format give one entry, and a reference without a format adds
// nothing.
std::set<KORVELModelInputModality> requiredModalities(const KORVELRequestSnapshot& snapshot) {
    std::set<KORVELModelInputModality> modalities;
    for (const KORVELAttachmentReference& reference : snapshot.attachmentReferences) {
        if (reference.format) modalities.insert(inputModality(*reference.format));
    }
    return modalities;
}

}  // namespace

// True means the new request has been handed to prepareGeneration; false leaves the outcome to the
// caller. False does not mean that nothing changed, since the Session's worker may already be
// released. The snapshot and reason are taken by value because the coroutine uses them after
// suspending.
Task<bool> WorkspaceModel::attemptFallback(KORVELRequestSnapshot from, UUID sessionID, RuntimeErrorCode reasonCode, std::string reason,
                                           bool replacingPersistedTurns, bool announceModelMemoryFallback) {
    assertOnMain();
    // A companion answers with its own model or not at all.
    if (companionExactModelSessionIDs.contains(sessionID)) co_return false;
    // This pointer serves only up to the first suspension; the Session is looked up again
    // afterwards.
    const KORVELSession* session = findSession(sessionID);
    if (session != nullptr && session->companionCharacter) co_return false;
    if (from.brightArc || from.modelID == RuntimeBrightArcRequest::modelID) co_return false;
    // A request falls back once.
    if (from.fallbackFromModelID || !fallsBack(reasonCode)) co_return false;
    if (session == nullptr || session->isArchived || !sessionSelectionMatches(*session, from)) co_return false;
    const std::optional<CuratedModel> fallback =
        localModels_->resolvedFallbackInstalledModel(from.modelID, requiredModalities(from));
    // The load and the new snapshot both name an exact revision, so a model without one cannot be
    // used.
    if (!fallback || !fallback->revision) co_return false;

    // The failed model's worker goes first, so the Session does not have to hold both models at
    // once.
    auto release = releaseSessionWorker(sessionID, false);
    if (!co_await std::move(release)) {
        errorMessage.set(std::string(fallbackReleaseFailedMessage));
        co_return false;
    }
    std::exception_ptr loadFailure;
    try {
        auto loading = loadFallbackModel(*fallback, sessionID);
        co_await std::move(loading);
    } catch (...) {
        loadFailure = std::current_exception();
    }
    if (loadFailure) {
        errorMessage.set(std::string(fallbackLoadFailedPrefix) + fallback->displayName + ": " + errorDescription(loadFailure));
        co_return false;
    }
    // The Session may have been removed or changed during the release and the load, so the
    // conditions are tested again on a fresh pointer.
    const KORVELSession* current = findSession(sessionID);
    if (current == nullptr || current->isArchived || !sessionSelectionMatches(*current, from)) {
        // The fallback model must not stay behind in a worker the Session no longer wants.
        auto releasing = releaseSessionWorker(sessionID, false);
        (void)co_await std::move(releasing);
        co_return false;
    }

    const std::optional<KORVELPersonaSnapshot> persona = fallbackRequestPersona(from, *fallback);
    // The new request ID keeps the attempts apart: erasing turns by the old ID below cannot touch
    // those of the fallback.
    const KORVELRequestSnapshot request =
        from.fallingBack(UUID::random(), now(), fallback->id, *fallback->revision, reasonCode, reason, persona);

    // The failed attempt's turns go only now that the fallback can take the prompt over; until
    // then they are the only place the prompt is kept.
    if (replacingPersistedTurns) {
        const KORVELSession edited = editSession(sessionID, [&](KORVELSession& s) {
            std::erase_if(s.turns, [&](const KORVELTurn& turn) { return turn.requestID == from.requestID; });
            s.updatedAt = now();
        });
        (void)persist(edited);
    }
    // With replaced turns the prompt comes from the snapshot, and `pending` may then be the end
    // iterator. Otherwise it comes from the pending entry, but only if that entry belongs to the
    // failed request; another request's entry stays as it is.
    if (auto pending = pendingSessionSubmissions().find(sessionID);
        replacingPersistedTurns || (pending != pendingSessionSubmissions().end() && pending->second.requestID == from.requestID)) {
        // Copied out before the map changes, because `pending` points at the entry about to be
        // overwritten. The new entry carries the new request ID, which beginGeneration must match
        // before it clears it.
        const std::string prompt = replacingPersistedTurns ? from.directPrompt : pending->second.prompt;
        const Date capturedAt = replacingPersistedTurns ? from.capturedAt : pending->second.capturedAt;
        pendingSessionSubmissions.modify([&](auto& map) {
            map.insert_or_assign(sessionID, PendingSessionSubmission{request.requestID, prompt, capturedAt, fallback->id, std::nullopt});
        });
    }

    if (announceModelMemoryFallback) {
        // The identifier stands in for the name when no catalogue is loaded or it does not list
        // the model.
        std::string primaryName = from.modelID;
        if (const auto& catalogue = localModels_->catalogue()) {
            const auto found = std::find_if(catalogue->models.begin(), catalogue->models.end(),
                                            [&](const CuratedModel& model) { return model.id == from.modelID; });
            if (found != catalogue->models.end()) primaryName = found->displayName;
        }
        fallbackNoticeMessage.set(primaryName + " exceeds the configured " + std::to_string(persistedLocalMemoryBudgetGiB(*reasoningDefaults_)) +
                                  " GiB Local model memory limit. KORVEL is continuing this request with " + fallback->displayName +
                                  ". The Session's selected model remains unchanged.");
    }
    logger_.notice("Fallback request prepared; session=" + sessionID.uuidString() + " primary=" + from.modelID +
                   " fallback=" + fallback->id + " reason=" + std::string(rawValue(reasonCode)));
    prepareGeneration(request, sessionID);
    co_return true;
}

// Returns normally only once the model is ready and, with a supervisor, its memory is committed;
// every other end is an exception, which attemptFallback turns into a message.
Task<void> WorkspaceModel::loadFallbackModel(CuratedModel model, UUID sessionID) {
    assertOnMain();
    if (!featureEnabled(FeatureID::providerLocalMLX, {"mlx"}) || !model.revision) {
        throw RuntimeClientError(RuntimeClientError::Case::invalidEvent);
    }
    const std::string revision = *model.revision;
    // Set ahead of the load, so a load that then fails does not undo it.
    latestRequestedLocalModelID.set(model.id);
    auto exclusive = enforceExclusiveSessionWorker(sessionID, model.id, true);
    co_await std::move(exclusive);
    // Without a supervisor the load goes ahead with no admission step and no commit.
    if (sessionWorkerMemorySupervisor_) {
        auto reservation = reserveModelLoadEvictingIdleCache(*sessionWorkerMemorySupervisor_, sessionID, model.id, revision);
        const LocalMemoryAdmissionRecord record = co_await std::move(reservation);
        // Thrown outside the try below, so a refused admission skips that cleanup; the runtime has
        // not been asked to load yet.
        if (record.decision != LocalMemoryAdmissionDecision::admit) throw SessionWorkerMemoryAdmissionError(record);
    }

    std::exception_ptr failure;
    try {
        const std::shared_ptr<RuntimeServing> client = runtimeClientFor(sessionID);
        // Applied before the load, so the worker has the persisted limit when the model comes in.
        auto budget = applyRuntimeMemoryBudget(persistedLocalMemoryBudgetGiB(*reasoningDefaults_), client);
        co_await std::move(budget);
        auto loading = client->load(model.id, revision);
        const RuntimeEvent reply = co_await std::move(loading);
        // A reply of any other kind counts as a failed load, even though the call itself did not
        // throw.
        if (reply.kind != RuntimeEventKind::ready) throw RuntimeClientError(RuntimeClientError::Case::invalidEvent);
        auto retention = applyRetentionPreference(model, client);
        co_await std::move(retention);
        if (sessionWorkerMemorySupervisor_) {
            // Comes after the ready reply; a refused commit fails the load and sends it through
            // the release below.
            auto commit = sessionWorkerMemorySupervisor_->commitLoad(sessionID, model.id);
            if (!co_await std::move(commit)) throw RuntimeClientError(RuntimeClientError::Case::invalidEvent);
        }
    } catch (...) {
        // Kept for later because a handler cannot contain co_await, and the release has to be
        // awaited.
        failure = std::current_exception();
    }
    if (failure) {
        // The worker may hold the model or its reservation by now.
        auto release = releaseSessionWorker(sessionID, false);
        (void)co_await std::move(release);
        std::rethrow_exception(failure);
    }
    // Reached only on full success, so a failed load does not mark the Session as ready.
    markModelLoaded(model.id, sessionID);
    runtimeStatusesBySession.modify([&](auto& map) { map[sessionID] = RuntimeStatus::ready; });
    runtimeStatus.set(RuntimeStatus::ready);
}

}  // namespace korvel
