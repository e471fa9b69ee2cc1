/*
 * Judges companion model choices, creates companion sessions and guards the transfer of
 * attachments into a voice call. New sessions go to the front of the list, are registered in
 * companionExactModelSessionIDs and then persisted. For attachments,
 * beginCompanionVoiceAttachmentPreparation must come first and marks the call and its source as
 * exclusively held. commitCompanionCallAttachments refuses without that claim, and
 * endCompanionVoiceAttachmentPreparation gives it back.
 */
#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "Application/Workspace/CompanionSessionTitle.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Foundation/KORVELMaintenanceError.h"

namespace korvel {

namespace {

constexpr std::string_view noChoiceIssue =
    "Choose a model in the Companion\u2019s Model and message options or Settings \u2192 Companions \u2192 Companion catalog.";
constexpr std::string_view invalidChoiceIssue =
    "The saved companion model choice is invalid. Choose another model in the Companion\u2019s Model and message options or "
    "Settings \u2192 Companions \u2192 Companion catalog.";
constexpr std::string_view privateModeIssue = "Private Mode is on. Provider requests are disabled.";
constexpr std::string_view clientUnavailableIssue =
    "The selected Client model or connection is unavailable. Review Settings \u2192 Client or choose a companion model.";
constexpr std::string_view revisionUnavailableIssue = "The selected Local model revision is unavailable. Choose another companion model.";
constexpr std::string_view notInstalledIssue = "The selected companion model is not installed and enabled. Review Settings \u2192 Models.";

// Both conditions must hold for the same entry; a model that is listed but switched off does not
// count.
bool listsEnabledModel(const ProviderConnection& connection, const std::string& modelID) {
    return std::any_of(connection.models.begin(), connection.models.end(),
                       [&](const ProviderModelChoice& choice) { return choice.id == modelID && choice.enabled; });
}

// A companion Session as both creators build it, before its model fields.
KORVELSession newCompanionSession(KORVELCompanionCharacter character, std::string title, Date now) {
    KORVELSession session;
    session.id = UUID::random();
    session.title = std::move(title);
    // Creation and update times share the instant the title was made from, so the three agree.
    session.createdAt = now;
    session.updatedAt = now;
    session.companionCharacter = character;
    return session;
}

}  // namespace

// Returns the first reason against a choice, or nothing if it is usable. An empty choice is itself
// an issue, and callers rely on this to dereference the choice after an empty result.
std::optional<std::string> WorkspaceModel::companionModelIssue(const std::optional<CompanionModelChoice>& choice) const {
    assertOnMain();
    if (!choice) return std::string(noChoiceIssue);
    if (!choice->isValid()) return std::string(invalidChoiceIssue);
    if (choice->kind == CompanionModelChoice::Kind::provider) {
        // Tested before the connection lookup, so the message names Private Mode even if the
        // connection is missing as well.
        if (privateModePreferences_->isEnabled()) return std::string(privateModeIssue);
        const auto connection = providers_->connection(choice->connectionID);
        if (!connection || !connection->enabled || !listsEnabledModel(*connection, choice->modelID)) {
            return std::string(clientUnavailableIssue);
        }
        return std::nullopt;
    }
    const auto& catalogue = localModels_->catalogue();
    // Without a loaded catalogue no local choice is known. ID and revision must match in one
    // entry: a choice at revision r1 is refused if the catalogue lists only r2.
    const bool known = catalogue && std::any_of(catalogue->models.begin(), catalogue->models.end(), [&](const CuratedModel& model) {
                           return model.id == choice->id && model.revision == choice->revision;
                       });
    if (!known) return std::string(revisionUnavailableIssue);
    // These two tests go by ID alone; the revision was compared only with the catalogue.
    // createCompanionCall therefore looks for the exact pair again among the installed models.
    if (!localModels_->isInstalled(choice->id)) return std::string(notInstalledIssue);
    if (localModels_->disabledModelIDs().contains(choice->id)) return std::string(notInstalledIssue);
    return std::nullopt;
}

std::optional<UUID> WorkspaceModel::createCompanionConversation(KORVELCompanionCharacter character) {
    assertOnMain();
    if (!isSessionStoreLoaded()) return std::nullopt;
    if (!admitPersistenceMutation(std::nullopt)) return std::nullopt;
    if (!featureEnabled(FeatureID::sessionCreate, {})) return std::nullopt;

    const Date at = now();
    // No model is set here; applyCompanionModel can select one for the conversation later.
    KORVELSession session =
        newCompanionSession(character, CompanionSessionTitle::make(at, character, CompanionSessionTitle::currentTimeZone()), at);
    sessions.modify([&](auto& list) { list.insert(list.begin(), session); });
    // Must follow the insertion, because registration ignores an ID that is not in the session
    // list.
    registerCompanionConversation(session.id);
    (void)persist(session);
    return session.id;
}

void WorkspaceModel::registerCompanionConversation(const UUID& sessionID) {
    assertOnMain();
    std::set<UUID> present;
    for (const KORVELSession& session : sessions()) present.insert(session.id);
    // Each registration also drops the IDs of deleted sessions, so the set does not keep growing.
    // An archived session already in the set stays; it just cannot be added anew.
    std::erase_if(companionExactModelSessionIDs, [&](const UUID& id) { return !present.contains(id); });
    const KORVELSession* found = findSession(sessionID);
    if (found != nullptr && !found->isArchived) companionExactModelSessionIDs.insert(sessionID);
}

std::optional<UUID> WorkspaceModel::createCompanionCall(KORVELCompanionCharacter character,
                                                        const std::optional<CompanionModelChoice>& choice) {
    assertOnMain();
    if (!isSessionStoreLoaded()) return std::nullopt;
    if (!admitPersistenceMutation(std::nullopt)) return std::nullopt;
    if (!featureEnabled(FeatureID::sessionCreate, {})) return std::nullopt;
    // Unlike a conversation, a call is given its model at creation, so an empty or unusable choice
    // is refused.
    if (!choice || companionModelIssue(choice)) return std::nullopt;

    const Date at = now();
    const std::string timeZone = CompanionSessionTitle::currentTimeZone();
    // The Voice Chat title carries the conversation title's date part.
    const std::string conversationTitle = CompanionSessionTitle::make(at, character, timeZone);
    const std::string name(displayName(character));
    // Puts "Voice Chat" between the name and the rest of the title. With the name "Ada" and the
    // title "Ada, 3 May", substr(3) gives ", 3 May" and the result is "Ada Voice Chat, 3 May". The
    // conversation title must begin with this very name, since the cut goes by its length; a
    // shorter title would make substr throw.
    std::string title = name + " Voice Chat" + conversationTitle.substr(name.size());
    KORVELSession session = newCompanionSession(character, std::move(title), at);

    if (choice->kind == CompanionModelChoice::Kind::local) {
        const auto models = localModels_->enabledInstalledModels();
        // The exact revision has to be installed and enabled. If it is not, the function returns
        // before the session enters the list.
        const auto model = std::find_if(models.begin(), models.end(), [&](const CuratedModel& candidate) {
            return candidate.id == choice->id && candidate.revision == choice->revision;
        });
        if (model == models.end()) return std::nullopt;
        session.selectedModelID = model->id;
        session.selectedModelRevision = model->revision;
    } else {
        if (privateModePreferences_->isEnabled()) return std::nullopt;
        const auto connection = providers_->connection(choice->connectionID);
        if (!connection) return std::nullopt;
        // Ties the call to the connection as configured now; companionModelIsApplied compares this
        // version with the current one.
        const KORVELProviderTarget target{choice->connectionID, choice->modelID, connection->version};
        const auto current = providers_->connection(target.connectionID);
        if (!current || !current->enabled || !listsEnabledModel(*current, target.modelID)) return std::nullopt;
        session.providerTarget = target;
    }

    sessions.modify([&](auto& list) { list.insert(list.begin(), session); });
    registerCompanionConversation(session.id);
    (void)persist(session);
    return session.id;
}

// Claims a call and its source session for attachment preparation. Every test comes before the
// first change, so a refusal leaves no part of the claim behind.
bool WorkspaceModel::beginCompanionVoiceAttachmentPreparation(const UUID& sessionID, const UUID& sourceSessionID) {
    assertOnMain();
    if (!canPerformBackupMaintenance()) return false;
    if (!admitPersistenceMutation(sessionID)) return false;
    if (!admitPersistenceMutation(sourceSessionID) || sourceSessionID == sessionID) return false;
    const KORVELSession* source = findSession(sourceSessionID);
    if (source == nullptr || source->isArchived) return false;
    if (!companionExactModelSessionIDs.contains(sessionID)) return false;
    const KORVELSession* call = findSession(sessionID);
    // The call must still be unused: a single turn or attachment rules it out.
    if (call == nullptr || call->isArchived || !call->turns.empty() || !call->attachments.empty()) return false;
    // One claim per call: a second begin would raise the operation counter twice, while end lowers
    // it once.
    if (companionVoiceAttachmentPreparations().contains(sessionID)) return false;

    companionVoiceAttachmentPreparations.modify([&](auto& set) { set.insert(sessionID); });
    activeModelManagementOperations.set(activeModelManagementOperations() + 1);
    // Remembered so that the end call can release the source when given only the call's ID.
    companionVoiceAttachmentSources.modify([&](auto& map) { map.insert_or_assign(sessionID, sourceSessionID); });
    exclusiveSessionMutations.modify([&](auto& set) {
        set.insert(sessionID);
        set.insert(sourceSessionID);
    });
    return true;
}

void WorkspaceModel::endCompanionVoiceAttachmentPreparation(const UUID& sessionID) {
    assertOnMain();
    // Makes a repeated end harmless; without it the counter would be lowered twice for one begin.
    if (!companionVoiceAttachmentPreparations().contains(sessionID)) return;
    companionVoiceAttachmentPreparations.modify([&](auto& set) { set.erase(sessionID); });
    exclusiveSessionMutations.modify([&](auto& set) { set.erase(sessionID); });
    const auto source = companionVoiceAttachmentSources().find(sessionID);
    if (source != companionVoiceAttachmentSources().end()) {
        // Copied before the erase, which invalidates the iterator.
        const UUID sourceID = source->second;
        companionVoiceAttachmentSources.modify([&](auto& map) { map.erase(sessionID); });
        exclusiveSessionMutations.modify([&](auto& set) { set.erase(sourceID); });
    }
    activeModelManagementOperations.set(activeModelManagementOperations() - 1);
}

Task<void> WorkspaceModel::commitCompanionCallAttachments(UUID sessionID, std::vector<KORVELAcceptedAttachment> attachments) {
    assertOnMain();
    if (attachments.empty()) co_return;
    const KORVELSession* call = findSession(sessionID);
    std::set<UUID> identifiers;
    // Duplicate IDs collapse in the set: three attachments with two distinct IDs give 2 against 3,
    // and the commit is refused below.
    for (const KORVELAcceptedAttachment& attachment : attachments) identifiers.insert(attachment.id);
    // Tests the call again, because it may have been used, archived or deleted since the claim. It
    // must also belong to a companion and have no active request.
    const bool admitted = companionVoiceAttachmentPreparations().contains(sessionID) &&
                          companionExactModelSessionIDs.contains(sessionID) && call != nullptr && !call->isArchived &&
                          call->companionCharacter.has_value() && call->turns.empty() && call->attachments.empty() &&
                          !isRequestActive(sessionID) && identifiers.size() == attachments.size();
    if (!admitted) throw KORVELMaintenanceError(KORVELMaintenanceError::Case::persistenceUnavailable);

    // The append runs with the call's own exclusive mark lifted, while the mark on the source
    // session stays in place.
    exclusiveSessionMutations.modify([&](auto& set) { set.erase(sessionID); });
    std::exception_ptr failure;
    try {
        Task<void> append = appendAttachmentsDurably(std::move(attachments), sessionID);
        co_await std::move(append);
    } catch (...) {
        failure = std::current_exception();
    }
    assertOnMain();
    // Put back after success and failure alike, before the rethrow, so the claim stands as begin
    // left it until it is ended.
    exclusiveSessionMutations.modify([&](auto& set) { set.insert(sessionID); });
    if (failure) std::rethrow_exception(failure);
}

}  // namespace korvel
