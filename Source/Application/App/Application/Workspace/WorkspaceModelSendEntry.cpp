/*
 * Takes a prompt from the user to the start of a local generation, or refuses it. sendPrompt
 * checks the message, builds a request snapshot, and then answers from the app, prepares
 * generation at once, or leaves the snapshot with a task that polls until the model is loaded. The
 * snapshot carries the request id and model through these steps, and the pending submission lets a
 * failed wait be shown on the message. Refusals come before the first change to the Session, so a
 * refused prompt leaves no submission behind.
 */
#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Context/KORVELContextBuilder.h"
#include "KORVELCore/Context/KORVELModelIdentityDisclosure.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"
#include "KORVELCore/Sessions/KORVELPersonaSnapshot.h"
#include "KORVELCore/Sessions/KORVELUserFriendlyName.h"
#include "KORVELPlatform/Async/Sleep.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/ErrorDescription.h"

namespace korvel {

namespace {

constexpr std::string_view unverifiedIdentityMessage =
    "KORVEL could not verify the selected Local model identity. Review the selected model before sending.";
constexpr std::string_view pendingMediaMessage =
    "One or more pending media attachments has an invalid managed reference. Remove and import the affected file again.";
constexpr std::string_view contextMediaMessage =
    "One or more context-selected media attachments has an invalid managed reference. Exclude or import the affected file again.";
constexpr std::string_view loadFailedPrefix = "KORVEL could not load the selected Local model: ";
constexpr std::string_view companionRemedy = "Companion Mode uses only the model selected in Settings.";
constexpr std::string_view noFallbackRemedy = "No distinct compatible fallback was available.";
constexpr std::string_view loadFailedSubmission = "The selected model could not be loaded.";
constexpr std::string_view unavailableRuntimeMessage = "KORVEL could not prepare this Session's selected Local model.";

// The wait for a model looks again every 100 ms and gives up after 1800 s, which is at most about
// 18,000 passes.
constexpr auto readinessPoll = std::chrono::milliseconds(100);
constexpr auto readinessDeadline = std::chrono::seconds(1800);

KORVELModelInputModality modalityOf(KORVELAttachmentFormat format) {
    switch (format) {
        case KORVELAttachmentFormat::searchablePDF:
        case KORVELAttachmentFormat::scannedPDF: return KORVELModelInputModality::document;
        case KORVELAttachmentFormat::image: return KORVELModelInputModality::image;
        case KORVELAttachmentFormat::audio: return KORVELModelInputModality::audio;
        case KORVELAttachmentFormat::video: return KORVELModelInputModality::video;
        // Formats not named above count as text, so they are refused only by a model that does not
        // list text as an input.
        default: return KORVELModelInputModality::text;
    }
}

std::string_view modalityName(KORVELModelInputModality modality) {
    switch (modality) {
        case KORVELModelInputModality::text: return "text";
        case KORVELModelInputModality::document: return "document";
        case KORVELModelInputModality::image: return "image";
        case KORVELModelInputModality::audio: return "audio";
        case KORVELModelInputModality::video: return "video";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new modality is left out.
    return "text";
}

bool isMedia(const KORVELAcceptedAttachment& attachment) {
    // Both PDF formats are left out, so they pass mediaReferencesAreValid without a runtime media
    // reference.
    return attachment.format == KORVELAttachmentFormat::image || attachment.format == KORVELAttachmentFormat::audio ||
           attachment.format == KORVELAttachmentFormat::video;
}

// The names of the modalities the model does not take, sorted and distinct, joined by ", ";
// empty when it takes them all.
std::string unsupportedModalities(const CuratedModel& model, const std::vector<KORVELAcceptedAttachment>& attachments) {
    const std::set<KORVELModelInputModality> supported = model.supportedInputModalities();
    // Views are enough here because modalityName returns string literals. Two audio files and an
    // image, none of them supported, give "audio, image".
    std::set<std::string_view> names;
    for (const KORVELAcceptedAttachment& attachment : attachments) {
        const KORVELModelInputModality modality = modalityOf(attachment.format);
        if (!supported.contains(modality)) names.insert(modalityName(modality));
    }
    std::string joined;
    for (std::string_view name : names) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return joined;
}

bool mediaReferencesAreValid(const std::vector<KORVELAcceptedAttachment>& attachments) {
    // An empty list passes. An image, audio or video file needs a reference that exists and also
    // validates.
    return std::all_of(attachments.begin(), attachments.end(), [](const KORVELAcceptedAttachment& attachment) {
        if (!isMedia(attachment)) return true;
        const auto reference = attachment.runtimeMediaReference();
        return reference && reference->validate();
    });
}

std::optional<KORVELPersonaSnapshot> personaFor(std::optional<KORVELCompanionCharacter> character, const CuratedModel& model,
                                                const std::optional<std::string>& userFriendlyName) {
    // Without a character the Session gets the general persona, still built from the model and the
    // user's name.
    if (!character) return KORVELPersonaSnapshot::personalisedSession(model, userFriendlyName);
    switch (*character) {
        case KORVELCompanionCharacter::tarin: return KORVELPersonaSnapshot::tarin(model, userFriendlyName);
        case KORVELCompanionCharacter::oska: return KORVELPersonaSnapshot::nyla(model, userFriendlyName);
        case KORVELCompanionCharacter::korvel: return KORVELPersonaSnapshot::korvel(model, userFriendlyName);
    }
    return std::nullopt;
}

}  // namespace

bool WorkspaceModel::sendPrompt(std::string_view prompt, const UUID& sessionID, KORVELContextStrategy strategy,
                                std::int64_t maxOutputTokens, const std::vector<KORVELAcceptedAttachment>& attachments,
                                const std::unordered_set<UUID>& excludedAutomaticAttachmentIDs, KORVELPDFProcessingMode pdfProcessingMode,
                                std::optional<KORVELCompanionCharacter> companionCharacter) {
    // Returns true once the message is accepted, even if the app answers it itself. Some refusals
    // set errorMessage; an empty prompt, a closed send gate or a missing model just return false.
    assertOnMain();
    // Sessions with a provider target leave here with the untrimmed prompt, so none of the local
    // model checks below apply to them.
    if (const KORVELSession* session = findSession(sessionID); session != nullptr && session->providerTarget) {
        return sendProviderPrompt(std::string(prompt), sessionID, strategy, maxOutputTokens, attachments, excludedAutomaticAttachmentIDs,
                                  companionCharacter);
    }

    const std::string trimmed(unicode::trimmingWhitespace(prompt));
    if (trimmed.empty()) return false;
    if (!canSend(sessionID)) return false;
    const std::optional<CuratedModel> model = selectedInstalledModel(sessionID);
    // The revision is required because the snapshot fixes the model by id and revision together.
    if (!model || !model->revision) return false;
    const KORVELSession* found = findSession(sessionID);
    if (found == nullptr) return false;
    // The subtraction is valid only while findSession returns a pointer into the contiguous
    // storage of sessions().
    const std::size_t sessionIndex = static_cast<std::size_t>(found - sessions().data());

    // A Session keeps the companion it is bound to. Naming the same one, or none, passes.
    if (companionCharacter && found->companionCharacter && *found->companionCharacter != *companionCharacter) {
        errorMessage.set(std::string(otherCompanionMessage));
        return false;
    }
    const std::optional<KORVELCompanionCharacter> character = companionCharacter ? companionCharacter : found->companionCharacter;
    const std::optional<std::string> userFriendlyName = KORVELUserFriendlyName::normalized(personalisationPreferences_->storedName());

    const auto question = KORVELModelIdentityDisclosure::identityQuestion(trimmed, !attachments.empty(), userFriendlyName, character);
    const std::optional<std::string>& nameAnswer = question.nameAnswer;
    const bool directIdentityQuestion = question.direct;
    // A direct question needs a local identity answer, or it is refused below. The wider asked()
    // decides whether memory and persona are left out and whether the app tries to answer.
    const bool identityQuestion = question.asked();

    const std::optional<KORVELPersonaSnapshot> persona = personaFor(character, *model, userFriendlyName);
    const std::optional<std::string> localIdentityAnswer = KORVELModelIdentityDisclosure::localAnswer(*model, character);
    // Refused here so that the model is not left to describe itself when the app has no answer of
    // its own.
    if (directIdentityQuestion && !localIdentityAnswer) {
        errorMessage.set(std::string(unverifiedIdentityMessage));
        return false;
    }

    // Covers just the files sent with this message. Those picked from the Session are known only
    // after the snapshot is built, and are checked there.
    if (!attachments.empty()) {
        const std::string missing = unsupportedModalities(*model, attachments);
        if (!missing.empty()) {
            errorMessage.set(model->displayName + " cannot process the pending " + missing +
                             " input in KORVEL. Remove those attachments or select a compatible installed model.");
            return false;
        }
    }
    if (!mediaReferencesAreValid(attachments)) {
        errorMessage.set(std::string(pendingMediaMessage));
        return false;
    }

    KORVELRequestSnapshot snapshot;
    try {
        const KORVELSession copy = *found;
        // Each send gets a fresh request id and is not marked as a retry. An identity question is
        // built with noMemory and without a persona; other prompts keep the caller's strategy.
        KORVELContextBuildArguments arguments{.requestID = UUID::random(),
                                              .capturedAt = now(),
                                              .modelID = model->id,
                                              .modelRevision = *model->revision,
                                              .session = copy,
                                              .directPrompt = trimmed,
                                              .strategy = identityQuestion ? KORVELContextStrategy::noMemory : strategy,
                                              .maxOutputTokens = maxOutputTokens,
                                              .attachments = attachments,
                                              .excludedAutomaticAttachmentIDs = excludedAutomaticAttachmentIDs,
                                              .pdfProcessingMode = pdfProcessingMode,
                                              .policy = KORVELContextBuildPolicy::provisionalV1(),
                                              .retryOfRequestID = std::nullopt,
                                              .persona = identityQuestion ? std::nullopt : persona,
                                              .companionProviderInstructions = std::nullopt,
                                              .companionCharacter = character,
                                              .userFriendlyName = userFriendlyName};
        snapshot = KORVELContextBuilder::buildSnapshot(arguments);
    } catch (...) {
        // Nothing has been recorded for this message yet, so showing the builder's error is enough
        // and there is nothing to undo.
        errorMessage.set(errorDescription(std::current_exception()));
        return false;
    }

    // What the snapshot included from the Session, with this message's attachments winning.
    std::map<UUID, KORVELAcceptedAttachment> known;
    for (const KORVELAcceptedAttachment& attachment : found->attachments) known.insert_or_assign(attachment.id, attachment);
    for (const KORVELAcceptedAttachment& attachment : attachments) known.insert_or_assign(attachment.id, attachment);
    std::vector<KORVELAcceptedAttachment> included;
    for (const auto& reference : snapshot.attachmentReferences) {
        // Resolves the snapshot's references to full attachments, which the checks below need. An
        // id found in neither list is skipped.
        if (auto match = known.find(reference.id); match != known.end()) included.push_back(match->second);
    }
    // Repeats the modality check for files the Session contributed: a text-only model can pass the
    // first check with no attachments and still fail here on an earlier image.
    if (const std::string missing = unsupportedModalities(*model, included); !missing.empty()) {
        errorMessage.set(model->displayName + " cannot process the context-selected " + missing +
                         " input in KORVEL. Exclude those files or select a compatible installed model.");
        return false;
    }
    if (!mediaReferencesAreValid(included)) {
        errorMessage.set(std::string(contextMediaMessage));
        return false;
    }

    if (identityQuestion) {
        // The name answer takes precedence. If neither answer exists, the question was not a
        // direct one, as those were refused above, and it goes on to the model like other prompts.
        const std::optional<std::string> answer = nameAnswer ? nameAnswer : localIdentityAnswer;
        if (answer) {
            acceptAppModelDisclosure(*answer, snapshot, sessionIndex, companionCharacter);
            return true;
        }
    }

    // The Session is bound only after the last refusal, so a rejected message does not tie it to a
    // companion.
    if (companionCharacter && !found->companionCharacter) {
        const KORVELSession bound = editSession(sessionID, [&](KORVELSession& session) { session.companionCharacter = companionCharacter; });
        (void)persist(bound);
    }
    // Recorded before the three routes below, so that whichever one fails has an entry to mark.
    // The empty last field is the failure message, which makes activeRequestSessionIDs count the
    // Session.
    pendingSessionSubmissions.modify([&](auto& map) {
        map.insert_or_assign(sessionID, PendingSessionSubmission{snapshot.requestID, trimmed, snapshot.capturedAt, model->id, std::nullopt});
    });

    if (model->id == RuntimeBrightArcRequest::modelID) {
        // Looked up again because binding the companion may have changed the Session since found
        // was taken. Without a stored configuration, an empty JSON object is used.
        const KORVELSession* current = findSession(sessionID);
        const std::string source = current && current->brightArcConfigurationJSON ? *current->brightArcConfigurationJSON : "{}";
        prepareFlashConfiguration(snapshot, source, *model, sessionID);
    } else if (isModelLoaded(model->id, sessionID)) {
        prepareGeneration(snapshot, sessionID);
    } else {
        prepareGenerationWhenModelIsReady(snapshot, sessionID, *model);
    }
    return true;
}

void WorkspaceModel::prepareGenerationWhenModelIsReady(const KORVELRequestSnapshot& draftSnapshot, const UUID& sessionID,
                                                       const CuratedModel& model) {
    assertOnMain();
    // Allows one waiting task per Session; a second call leaves the first one and its snapshot in
    // place.
    if (modelReadinessTasksBySession().contains(sessionID)) return;
    latestRequestedLocalModelID.set(model.id);
    prepare(model, sessionID, true);
    // Read after prepare has been called, so the wait is tied to this preparation and ends when
    // the epoch is no longer current.
    const std::uint64_t epoch = preparationEpoch(sessionID);
    WorkspaceTask wait = WorkspaceTask::start(mainExecutor_, awaitModelReadiness(sessionID, epoch, draftSnapshot));
    // While this entry exists, isRequestActive is true for the Session, and requestPhase reports
    // preparingModel unless a later stage is registered.
    modelReadinessTasksBySession.modify([&](auto& map) { map.insert_or_assign(sessionID, wait); });
}

// The arguments are taken by value because the coroutine goes on after the caller's references
// have ended.
Task<void> WorkspaceModel::awaitModelReadiness(UUID sessionID, std::uint64_t epoch, KORVELRequestSnapshot snapshot) {
    assertOnMain();
    const Executor::TimePoint deadline = mainExecutor_.now() + readinessDeadline;
    bool reachedDeadline = false;
    for (;;) {
        // Tested first in each pass, so the time limit holds however the other checks turn out.
        if (mainExecutor_.now() >= deadline) {
            reachedDeadline = true;
            break;
        }
        const std::stop_token token = co_await currentStopToken();
        // A cancelled or superseded wait ends silently: whoever stopped it deals with the
        // submission.
        if (token.stop_requested() || !preparationMayContinue(sessionID, epoch)) break;
        const KORVELSession* session = findSession(sessionID);
        // The snapshot belongs to one model selection. If the user picks another model, or the
        // Session is archived or deleted, this snapshot must not be generated.
        if (session == nullptr || session->isArchived || !sessionSelectionMatches(*session, snapshot)) break;
        // Tested before the load errors, so a recorded failure does not hold back a model that is
        // loaded now.
        if (isModelLoaded(snapshot.modelID, sessionID)) {
            prepareGeneration(snapshot, sessionID);
            break;
        }
        if (auto failed = modelLoadErrorsBySession().find(sessionID); failed != modelLoadErrorsBySession().end()) {
            // Copied before the erase, which ends the life of the entry that the iterator points
            // to.
            const PendingModelLoadFailure failure = failed->second;
            // Removing the error uses it up, so a later wait does not fail on the same report.
            modelLoadErrorsBySession.modify([&](auto& map) { map.erase(sessionID); });
            Task<bool> fallback =
                attemptFallback(snapshot, sessionID, failure.reasonCode, failure.reason, false, failure.isModelEnvelopeAdmissionFailure);
            const bool tookOver = co_await std::move(fallback);
            assertOnMain();
            // If the fallback took over, the submission is still alive and must not be marked as
            // failed.
            if (!tookOver) {
                // A Session held to its exact companion model gets a different hint, since looking
                // for another model is no remedy there.
                const std::string_view remedy = companionExactModelSessionIDs.contains(sessionID) ? companionRemedy : noFallbackRemedy;
                errorMessage.set(std::string(loadFailedPrefix) + failure.reason + " " + std::string(remedy));
                failPendingSubmission(sessionID, snapshot.requestID, std::string(loadFailedSubmission));
            }
            break;
        }
        // Catches a runtime that became unavailable without leaving a load error. The fallback
        // gets the same chance, with serviceUnavailable as the reason.
        if (runtimeStatusFor(sessionID) == RuntimeStatus::unavailable) {
            Task<bool> fallback =
                attemptFallback(snapshot, sessionID, RuntimeErrorCode::serviceUnavailable, std::string(unavailableRuntimeMessage), false, false);
            const bool tookOver = co_await std::move(fallback);
            assertOnMain();
            if (!tookOver) {
                errorMessage.set(std::string(unavailableRuntimeMessage));
                failPendingSubmission(sessionID, snapshot.requestID, std::string(unavailableRuntimeMessage));
            }
            break;
        }
        try {
            co_await sleep(readinessPoll);
        } catch (const CancellationError&) {
            // The next pass sees the cancellation and ends.
        }
        assertOnMain();
    }
    if (reachedDeadline) {
        stopPreparation(sessionID);
        // A refused stop (the shared runtime busy with another model) leaves nothing that would end
        // this submission; it would hold every send gate, backup and quit closed.
        if (!preparationStopTasks().contains(sessionID)) failPendingSubmission(sessionID, snapshot.requestID, std::string(loadFailedSubmission));
    }
    // Only the wait whose epoch still holds removes the entry. An outdated one could otherwise
    // erase the task of a newer preparation stored under the same Session id.
    if (preparationMayContinue(sessionID, epoch)) {
        modelReadinessTasksBySession.modify([&](auto& map) { map.erase(sessionID); });
        // Follows the erase, and recomputes the shared status from the request maps as they stand
        // now.
        refreshRequestRuntimeStatus();
    }
}

}  // namespace korvel
