/*
 * Files are chosen first and copied later, with a check at each stage. Choosing builds a trial
 * context snapshot from the source conversation's draft, pending files and exclusions, then keeps
 * the files that snapshot references and validates them against the same conversation. Copying
 * starts once the call Session exists: it must be empty, the files are validated again against its
 * own model, and then the attachment import service takes over. The snapshots are built for what
 * they reference or reject, and none is sent from here. State is read on the main executor
 * throughout.
 */
#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Workspace/SessionAttachmentAdmissionPolicy.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Attachments/CompanionVoiceAttachmentError.h"
#include "KORVELCore/Attachments/KORVELAttachmentVocabulary.h"
#include "KORVELCore/Context/KORVELContextBuilder.h"
#include "KORVELPlatform/Cancellation.h"

// The files a companion voice call takes from the conversation it starts from: exactly the ones
// the message being composed there would carry, checked against the model of the Session that
// is to use them, and copied into the call's own Session.

namespace korvel {

namespace {

using Attachments = std::vector<KORVELAcceptedAttachment>;

constexpr std::string_view reopenCompanionMessage = "Reopen the companion before starting Voice Chat with files.";
constexpr std::string_view sourceClientUnavailableMessage =
    "The selected Client connection is unavailable. Review the companion model before starting Voice Chat.";
constexpr std::string_view sourceLocalUnavailableMessage =
    "The selected Local model is unavailable. Review the companion model before starting Voice Chat.";
constexpr std::string_view fileUnavailableMessage = "A selected file is unavailable. Review Files to Send before starting Voice Chat.";
constexpr std::string_view conversationUnavailableMessage = "The Voice Chat conversation is unavailable.";
constexpr std::string_view clientUnavailableMessage = "The selected Client connection is unavailable.";
constexpr std::string_view localUnavailableMessage = "The selected Local model is unavailable.";
constexpr std::string_view incompatibleFilesMessage =
    "The selected model cannot use every selected file. Review Files to Send or choose a compatible model before starting Voice Chat.";
constexpr std::string_view localRevisionUnavailableMessage = "The selected Local model revision is unavailable.";
constexpr std::string_view newConversationRequiredMessage = "Voice Chat files require a new, available conversation.";

// Being noreturn lets callers dereference an optional straight after the check that refuses when
// it is empty.
[[noreturn]] void refuse(std::string_view message) { throw CompanionVoiceAttachmentError::invalid(std::string(message)); }

// The target's connection while it is enabled and lists the target's model as enabled.
std::optional<ProviderConnection> servingConnection(const ProviderConnectionStore& providers, const KORVELProviderTarget& target) {
    std::optional<ProviderConnection> connection = providers.connection(target.connectionID);
    if (!connection || !connection->enabled) return std::nullopt;
    // An enabled connection is not enough. If the target names model B and the list holds A
    // enabled and B disabled, the result is empty, just as it is for an unknown connection.
    const bool listed = std::any_of(connection->models.begin(), connection->models.end(),
                                    [&](const ProviderModelChoice& choice) { return choice.id == target.modelID && choice.enabled; });
    if (!listed) return std::nullopt;
    return connection;
}

// A trial request for a Client Session: the target's model without a revision, PDFs read as
// text, and the Client's context policy.
void aimAtClient(KORVELContextBuildArguments& arguments, const KORVELProviderTarget& target) {
    arguments.modelID = target.modelID;
    arguments.modelRevision = "";
    arguments.pdfProcessingMode = KORVELPDFProcessingMode::text;
    arguments.policy = WorkspaceModel::providerContextPolicy;
}

// Dereferences the revision unchecked, so callers must first refuse a model that has none. Unlike
// the Client version it leaves the PDF mode alone, and each caller sets that itself.
void aimAtLocal(KORVELContextBuildArguments& arguments, const CuratedModel& installed) {
    arguments.modelID = installed.id;
    arguments.modelRevision = *installed.revision;
    arguments.policy = KORVELContextBuildPolicy::provisionalV1();
}

// The call Session must be a companion's new Session of its own, still empty.
void checkCallSession(const WorkspaceModel& model, const CompanionVoiceAttachmentSelection& selection, const UUID& callSessionID) {
    const std::optional<KORVELSession> call = model.session(callSessionID);
    // The emptiness test comes before the dereferences to its right, so an unknown id is refused
    // rather than read.
    if (callSessionID == selection.sourceSessionID || !call || call->isArchived || !call->companionCharacter || !call->turns.empty() ||
        !call->attachments.empty()) {
        refuse(newConversationRequiredMessage);
    }
}

}  // namespace

// An empty result means there are no files to take, and the call can go on without them. An
// exception means there are files but they cannot be used as things stand.
std::optional<CompanionVoiceAttachmentSelection> WorkspaceModel::makeCompanionVoiceAttachmentSelection(const CompanionDesktopState& state) {
    assertOnMain();
    const std::optional<UUID> conversationID = state.conversationID();
    if (!conversationID) return std::nullopt;
    const WorkspaceWindowState& window = state.windowState();
    const Attachments pending = window.pendingAttachments(*conversationID);
    const std::optional<KORVELSession> conversation = session(*conversationID);
    // With nothing pending and nothing stored, this returns before the ownership checks, so a
    // conversation without files is not refused for being closed or archived. Pending files whose
    // conversation is gone do pass this line and are refused by the next check.
    if (pending.empty() && (!conversation || conversation->attachments.empty())) return std::nullopt;
    // The draft, strategy and exclusions below are read from this window, so the conversation must
    // still be the one selected in it.
    if (!state.ownsSession(*conversationID) || window.selectedSessionID() != conversationID || !conversation || conversation->isArchived) {
        refuse(reopenCompanionMessage);
    }

    const std::set<UUID> excluded = window.excludedAutomaticAttachmentIDs(*conversationID);
    const std::int64_t storedOutputTokens = window.maxOutputTokens(*conversationID).value_or(0);
    KORVELContextBuildArguments arguments{.session = *conversation};
    arguments.requestID = UUID::random();
    arguments.capturedAt = now();
    arguments.directPrompt = window.draft(*conversationID);
    arguments.strategy = window.contextStrategy(*conversationID);
    arguments.attachments = pending;
    arguments.excludedAutomaticAttachmentIDs = std::unordered_set<UUID>(excluded.begin(), excluded.end());

    // Stays text for a Client conversation, in line with the trial request; the Local branch
    // replaces it with the window's own choice.
    KORVELPDFProcessingMode callMode = KORVELPDFProcessingMode::text;
    if (conversation->providerTarget) {
        const std::optional<ProviderConnection> connection = servingConnection(*providers_, *conversation->providerTarget);
        if (!connection) refuse(sourceClientUnavailableMessage);
        aimAtClient(arguments, *conversation->providerTarget);
        arguments.maxOutputTokens = connection->resolvedOutputTokenLimit(storedOutputTokens).value_or(0);
    } else {
        const std::optional<CuratedModel> installed = selectedInstalledModel(*conversationID);
        // The revision is tested here because aiming the request at a Local model dereferences it.
        if (!installed || !installed->revision) refuse(sourceLocalUnavailableMessage);
        aimAtLocal(arguments, *installed);
        arguments.maxOutputTokens = storedOutputTokens;
        // The trial that picks the files uses the automatic mode, while the window's choice
        // travels in callMode. That choice is first tried by the validation at the end, so it has
        // no part in which files are picked.
        arguments.pdfProcessingMode = KORVELPDFProcessingMode::automatic;
        callMode = window.pdfProcessingMode(*conversationID);
    }
    // Only the attachment references are used from this snapshot: they name the files left after
    // the strategy and the exclusions have been applied.
    const KORVELRequestSnapshot snapshot = KORVELContextBuilder::buildSnapshot(arguments);

    // A pending file stands in for the Session's record with its id.
    std::unordered_map<UUID, const KORVELAcceptedAttachment*> candidates;
    // The map holds pointers into the conversation copy and the pending list, both of which are
    // locals that outlive it. Stored files go in first so that the pending ones overwrite them.
    for (const KORVELAcceptedAttachment& attachment : conversation->attachments) candidates[attachment.id] = &attachment;
    for (const KORVELAcceptedAttachment& attachment : pending) candidates[attachment.id] = &attachment;
    Attachments files;
    for (const KORVELAttachmentReference& reference : snapshot.attachmentReferences) {
        const auto found = candidates.find(reference.id);
        // An id match alone is not accepted. If the reference carries hash h1 but the candidate
        // now under that id has h2, or the reference has no hash at all, the whole selection is
        // refused instead of dropping the file.
        if (found == candidates.end() || !reference.contentSHA256 || *reference.contentSHA256 != found->second->contentSHA256) {
            refuse(fileUnavailableMessage);
        }
        files.push_back(*found->second);
    }
    // Stored files may all have been left out of the snapshot, for example by exclusion, and that
    // counts as having no files rather than as an error.
    if (files.empty()) return std::nullopt;

    // This checks the source conversation's model. The same check runs again for the call Session
    // before copying, since that Session has its own target.
    validateCompanionVoiceAttachments(files, *conversationID, callMode);
    return CompanionVoiceAttachmentSelection{*conversationID, std::move(files), callMode};
}

// Returns normally when the Session could use all the files and throws otherwise. It changes
// nothing, so it can be run repeatedly.
void WorkspaceModel::validateCompanionVoiceAttachments(const Attachments& attachments, const UUID& sessionID,
                                                       KORVELPDFProcessingMode pdfProcessingMode) const {
    assertOnMain();
    const std::optional<KORVELSession> session = this->session(sessionID);
    if (!session || session->isArchived) refuse(conversationUnavailableMessage);
    std::optional<ProviderConnection> connection;
    if (session->providerTarget) {
        connection = servingConnection(*providers_, *session->providerTarget);
        if (!connection) refuse(clientUnavailableMessage);
    }
    // Looked up for Client Sessions too, where an empty result is acceptable; only a Session
    // without a provider target is refused for it.
    const std::optional<CuratedModel> installed = selectedInstalledModel(sessionID);
    if (!session->providerTarget && !installed) refuse(localUnavailableMessage);

    std::optional<std::set<KORVELModelInputModality>> localModalities;
    if (installed) localModalities = installed->supportedInputModalities();
    const std::set<KORVELModelInputModality> allowed =
        SessionAttachmentAdmissionPolicy::modalities(localModalities, session->providerTarget, connection ? &*connection : nullptr);
    // One unsupported format refuses the whole list, while an empty list passes.
    const bool usable = std::all_of(attachments.begin(), attachments.end(),
                                    [&](const KORVELAcceptedAttachment& attachment) { return allowed.contains(inputModality(attachment.format)); });
    if (!usable) refuse(incompatibleFilesMessage);
    // Tested after the formats, so a model that lacks both reports the incompatible files first.
    // It must still come before the Local branch below, which dereferences the revision.
    if (!session->providerTarget && !installed->revision) refuse(localRevisionUnavailableMessage);

    // The request is built and its result dropped; the build is run for the exception it may
    // throw. A fixed prompt replaces the draft, so the outcome does not hang on what is typed in
    // the window.
    KORVELContextBuildArguments arguments{.session = *session};
    arguments.requestID = UUID::random();
    arguments.capturedAt = now();
    arguments.directPrompt = "Voice Chat";
    arguments.strategy = KORVELContextStrategy::noMemory;
    arguments.maxOutputTokens = 0;
    arguments.attachments = attachments;
    if (session->providerTarget) {
        aimAtClient(arguments, *session->providerTarget);
    } else {
        aimAtLocal(arguments, *installed);
        arguments.pdfProcessingMode = pdfProcessingMode;
    }
    (void)KORVELContextBuilder::buildSnapshot(arguments);
}

// The selection and id are taken by value because a coroutine's reference parameters could dangle
// once it suspends.
Task<Attachments> WorkspaceModel::copyCompanionVoiceAttachments(CompanionVoiceAttachmentSelection selection, UUID callSessionID) {
    assertOnMain();
    checkCallSession(*this, selection, callSessionID);
    validateCompanionVoiceAttachments(selection.attachments, callSessionID, selection.pdfProcessingMode);
    // The last cancellation check made here before any copying is requested.
    checkCancellation(co_await currentStopToken());
    const UUID sourceSessionID = selection.sourceSessionID;
    Task<Attachments> copying =
        attachmentImportService().prepareVoiceAttachmentCopies(std::move(selection.attachments), sourceSessionID, callSessionID, std::nullopt);
    co_return co_await std::move(copying);
}

Task<Attachments> WorkspaceModel::prepareCompanionVoiceAttachments(CompanionVoiceAttachmentSelection selection, UUID callSessionID) {
    // Bound to the main executor whoever awaits it: the checks read the workspace's state.
    return copyCompanionVoiceAttachments(std::move(selection), callSessionID).on(mainExecutor_);
}

}  // namespace korvel
