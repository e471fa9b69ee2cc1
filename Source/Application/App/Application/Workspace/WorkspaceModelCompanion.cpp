/*
 * Decides which model a companion uses and carries that decision into its conversation.
 * CompanionPreferences stores a choice per character, while the session holds the model or
 * provider target in effect; selectCompanionModel changes the first and applyCompanionModel brings
 * the second in line. companionModelIssue decides whether a choice is usable, and under Private
 * Mode unusable or provider choices give way to a local default. Refusals come back as false, an
 * empty optional or a message, not as exceptions.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Application/Workspace/WorkspaceModel.h"

namespace korvel {

namespace {

// companionModelSelectionIssue tests for these in the order listed here and returns the first that
// applies.
constexpr std::string_view callOpenIssue = "End the current call before changing its model.";
constexpr std::string_view notOwnedIssue = "Reopen Companion Mode before changing its model.";
constexpr std::string_view requestActiveIssue = "Wait for the current response to finish or stop before changing the model.";
constexpr std::string_view preparingAttachmentsIssue = "Wait for attachment preparation to finish before changing the model.";

// The preferred installed Session model at its revision; none without one or without a revision.
std::optional<CompanionModelChoice> privateModeDefault(const LocalModelLibrary& library) {
    const std::optional<CuratedModel> preferred = library.preferredInstalledSessionModel();
    if (!preferred || !preferred->revision) return std::nullopt;
    return CompanionModelChoice::local(preferred->id, *preferred->revision);
}

}  // namespace

std::vector<CompanionModelOption> WorkspaceModel::companionModelOptions() const {
    assertOnMain();
    std::vector<CompanionModelOption> options;
    for (const CuratedModel& model : localModels_->enabledInstalledModels()) {
        // A local choice names an exact revision, so a model without one cannot be offered.
        if (!model.revision || !CompanionModelChoice::validIdentifier(model.id) || !CompanionModelChoice::validIdentifier(*model.revision)) {
            continue;
        }
        options.push_back(
            {CompanionModelChoice::local(model.id, *model.revision), "Local \u00B7 " + model.displayName, CompanionModelOption::Kind::local});
    }
    // Under Private Mode a companion may choose Local models only.
    if (privateModePreferences_->isEnabled()) return options;
    // Both levels must be enabled: an enabled model on a disabled connection is left out. The
    // label joins connection name and model ID, which tells the same model apart on two
    // differently named connections.
    for (const ProviderConnection& connection : providers_->connections()) {
        if (!connection.enabled) continue;
        for (const ProviderModelChoice& model : connection.models) {
            if (!model.enabled || !CompanionModelChoice::validIdentifier(model.id)) continue;
            options.push_back({CompanionModelChoice::provider(connection.id, model.id), connection.name + " \u00B7 " + model.id,
                               CompanionModelOption::Kind::client});
        }
    }
    return options;
}

std::optional<CompanionModelChoice> WorkspaceModel::resolvedCompanionModelChoice(const std::optional<CompanionModelChoice>& choice) const {
    assertOnMain();
    // Outside Private Mode the choice is returned unchecked, even if empty or unusable. Under it
    // the result is a usable local choice or the default, and that default can be empty too.
    if (!privateModePreferences_->isEnabled()) return choice;
    if (choice && choice->kind == CompanionModelChoice::Kind::local && !companionModelIssue(choice)) return choice;
    return privateModeDefault(*localModels_);
}

std::optional<std::string> WorkspaceModel::companionModelSelectionIssue(const CompanionDesktopState& state) const {
    assertOnMain();
    // An open call blocks the change even without a conversation. The remaining tests need a
    // conversation, so without one there is no issue.
    if (state.isCallOpen()) return std::string(callOpenIssue);
    const std::optional<UUID> conversationID = state.conversationID();
    if (!conversationID) return std::nullopt;
    if (!state.ownsSession(*conversationID)) return std::string(notOwnedIssue);
    if (isRequestActive(*conversationID)) return std::string(requestActiveIssue);
    if (state.isPreparingAttachments()) return std::string(preparingAttachmentsIssue);
    return std::nullopt;
}

void WorkspaceModel::reconcilePrivateModeCompanionDefaults(CompanionDesktopState& state) {
    assertOnMain();
    if (!privateModePreferences_->isEnabled() || !canReconcilePrivateModeSelection()) return;
    CompanionPreferences& preferences = state.preferences();
    // Worked out once, because the loop changes only preferences and not the library.
    const std::optional<CompanionModelChoice> fallback = privateModeDefault(*localModels_);
    const std::optional<UUID> conversationID = state.conversationID();
    for (const CompanionCharacter character : CompanionCharacters::allCases) {
        // Only the current character can have a conversation in use; the choices of the others are
        // replaced without waiting.
        if (character == preferences.character()) {
            // The conversation in use keeps its model until the call, the file preparation or
            // the response that depends on it has ended.
            if (state.isCallOpen()) continue;
            if (conversationID) {
                const auto& preparations = state.attachmentPreparationSessions();
                // Only preparations that belong to this conversation count; one for another
                // session does not delay the change.
                const bool preparing = std::any_of(preparations.begin(), preparations.end(),
                                                   [&](const auto& entry) { return entry.second == *conversationID; });
                if (preparing || isRequestActive(*conversationID)) continue;
            }
        }
        const std::optional<CompanionModelChoice> stored = preferences.modelChoice(character);
        // A usable local choice stays and nothing is written. A stored provider choice is replaced
        // by the fallback. If there is no fallback it stays stored, but companionModelIssue keeps
        // refusing it while Private Mode is on.
        const bool keeps = stored && stored->kind == CompanionModelChoice::Kind::local && !companionModelIssue(stored);
        const std::optional<CompanionModelChoice> wanted = keeps ? stored : fallback;
        if (!wanted || wanted == stored) continue;
        // The replaced choice is not kept: leaving Private Mode does not bring it back.
        preferences.setModelChoice(wanted, character);
    }
}

// Returns true if the session already matches the stored choice, otherwise the result of the
// selection call. False also covers a missing, archived, foreign or busy conversation.
bool WorkspaceModel::applyCompanionModel(CompanionDesktopState& state) {
    assertOnMain();
    // Done before the preference is read below, so that a replacement made for Private Mode is the
    // choice that gets applied.
    reconcilePrivateModeCompanionDefaults(state);
    const std::optional<UUID> conversationID = state.conversationID();
    if (!conversationID || !state.ownsSession(*conversationID)) return false;
    const KORVELSession* conversation = findSession(*conversationID);
    if (conversation == nullptr || conversation->isArchived) return false;
    // Registered even when a later step refuses.
    registerCompanionConversation(*conversationID);
    if (isRequestActive(*conversationID)) return false;

    CompanionPreferences& preferences = state.preferences();
    const std::optional<CompanionModelChoice> choice = preferences.modelChoice(preferences.character());
    // An empty choice counts as an issue, so `choice` may be dereferenced after this line.
    if (companionModelIssue(choice)) return false;
    // Tested before attachment preparation, because a conversation that already has the right
    // model needs no change and can succeed during it.
    if (companionModelIsApplied(state)) return true;
    if (state.isPreparingAttachments()) return false;

    if (choice->kind == CompanionModelChoice::Kind::local) {
        const std::optional<CuratedModel> model = usableCompanionLocalModel(*choice);
        if (!model) return false;
        return selectLocalModel(*model, *conversationID);
    }
    const std::optional<ProviderConnection> connection = providers_->connection(choice->connectionID);
    if (!connection) return false;
    // Stores the connection's present version in the target, which companionModelIsApplied
    // compares later.
    return selectProviderTarget(KORVELProviderTarget{choice->connectionID, choice->modelID, connection->version}, *conversationID);
}

bool WorkspaceModel::companionModelIsApplied(CompanionDesktopState& state) const {
    assertOnMain();
    const std::optional<UUID> conversationID = state.conversationID();
    if (!conversationID || !state.ownsSession(*conversationID)) return false;
    const KORVELSession* conversation = findSession(*conversationID);
    if (conversation == nullptr || conversation->isArchived) return false;
    CompanionPreferences& preferences = state.preferences();
    const std::optional<CompanionModelChoice> choice = preferences.modelChoice(preferences.character());
    if (companionModelIssue(choice)) return false;

    if (choice->kind == CompanionModelChoice::Kind::local) {
        // A session with a provider target does not count as local, even if ID and revision match.
        // Both of these must agree: the same model at another revision is not yet applied.
        return !conversation->providerTarget && conversation->selectedModelID == choice->id &&
               conversation->selectedModelRevision == choice->revision;
    }
    const std::optional<ProviderConnection> connection = providers_->connection(choice->connectionID);
    if (!connection) return false;
    const std::optional<KORVELProviderTarget>& target = conversation->providerTarget;
    // A connection saved since the target was set has a new version and must be selected again.
    return target && target->connectionID == choice->connectionID && target->modelID == choice->modelID &&
           target->configurationVersion == connection->version;
}

bool WorkspaceModel::selectCompanionModel(const std::optional<CompanionModelChoice>& choice, CompanionCharacter character,
                                          CompanionDesktopState& state) {
    assertOnMain();
    if (choice && companionModelIssue(choice)) return false;
    CompanionPreferences& preferences = state.preferences();
    // The current character may have an open conversation that must follow the choice, so it takes
    // the stricter overload. For other characters the preference alone is stored, and an empty
    // choice is accepted.
    if (character == preferences.character()) return selectCompanionModel(choice, state);
    preferences.setModelChoice(choice, character);
    return true;
}

bool WorkspaceModel::selectCompanionModel(const std::optional<CompanionModelChoice>& choice, CompanionDesktopState& state) {
    assertOnMain();
    if (companionModelSelectionIssue(state)) return false;
    if (choice && companionModelIssue(choice)) return false;
    CompanionPreferences& preferences = state.preferences();
    const std::optional<CompanionModelChoice> previous = preferences.modelChoice(preferences.character());
    preferences.setModelChoice(choice);
    // An unchanged choice succeeds without touching the session, even if the session does not
    // match it at present.
    if (choice == previous) return true;
    // Without a conversation to apply it to, the choice is applied when one exists.
    const std::optional<UUID> conversationID = state.conversationID();
    if (!conversationID) return true;
    const KORVELSession* conversation = findSession(*conversationID);
    if (conversation == nullptr || conversation->isArchived) return true;
    // The preference was written first because applyCompanionModel reads it from there. If
    // applying fails, the previous value is put back: with A stored and B refused, A is stored
    // again and the caller gets false.
    if (applyCompanionModel(state)) return true;
    preferences.setModelChoice(previous);
    return false;
}

// Requires ID and revision to match on the same enabled, installed model. Returns a copy, since
// the searched vector ends with this call.
std::optional<CuratedModel> WorkspaceModel::usableCompanionLocalModel(const CompanionModelChoice& choice) const {
    const std::vector<CuratedModel> models = localModels_->enabledInstalledModels();
    const auto usable = std::find_if(models.begin(), models.end(), [&](const CuratedModel& model) {
        return model.id == choice.id && model.revision && *model.revision == choice.revision;
    });
    if (usable == models.end()) return std::nullopt;
    return *usable;
}

}  // namespace korvel
