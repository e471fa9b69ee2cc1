/*
 * Compares a saved settings snapshot with the state of this computer and produces a plan, without
 * applying anything. Validation and the open-call refusal come first and throw. The installed and
 * planned models are then narrowed to the pinned, enabled ones, and both the role checks and the
 * companion warnings use that list. Warnings are appended in a fixed order because sameOutcome
 * compares the lists element by element.
 */
#include "Application/Maintenance/SystemSettingsRestorePlan.h"

#include <algorithm>

#include "Foundation/KORVELBackupError.h"
#include "Providers/ProviderConnectionStore.h"

namespace korvel {

namespace {

constexpr std::uint64_t gibibyte = 1ULL << 30;

bool hasPinnedRevision(const CuratedModel& model) { return model.revision.has_value() && !model.revision->empty(); }

std::string catalogueName(const std::optional<CuratedModelCatalogue>& catalogue, const std::string& id) {
    if (catalogue) {
        for (const CuratedModel& model : catalogue->models) {
            if (model.id == id) return model.displayName;
        }
    }
    return id;
}

bool hasVoice(const std::vector<ReaderVoice>& voices, const std::string& identifier) {
    return std::any_of(voices.begin(), voices.end(), [&](const ReaderVoice& voice) { return voice.identifier == identifier; });
}

// The connection and the model within it must both be enabled; a null store, or a connection it
// does not return, counts as unavailable.
bool clientChoiceAvailable(const ProviderConnectionStore* connections, const CompanionModelChoice& choice) {
    if (connections == nullptr) return false;
    const std::optional<ProviderConnection> connection = connections->connection(choice.connectionID);
    if (!connection || !connection->enabled) return false;
    return std::any_of(connection->models.begin(), connection->models.end(),
                       [&](const ProviderModelChoice& model) { return model.id == choice.modelID && model.enabled; });
}

}  // namespace

std::int64_t fittedLocalMemoryGiB(std::int64_t savedGiB, std::uint64_t physicalMemoryBytes) {
    // Returning here keeps the ceiling below from dropping under 4, which is also the lowest limit
    // handed out.
    if (physicalMemoryBytes < 8 * gibibyte) return 4;
    // Integer division drops a partial GiB. With 16 GiB the ceiling is 12, so a saved 32 becomes
    // 12 and a saved 2 becomes 4; with 8 GiB the ceiling is 4 and every saved value becomes 4.
    const std::int64_t ceiling =
        physicalMemoryBytes >= 124 * gibibyte ? 120 : static_cast<std::int64_t>(physicalMemoryBytes / gibibyte) - 4;
    return std::min(std::max<std::int64_t>(savedGiB, 4), ceiling);
}

// A character adds at most two sentences, one for its voice profile and one for its model, and the
// two checks are independent. A part that was not saved adds nothing.
std::vector<std::string> companionRestoreWarnings(const KORVELCompanionSettingsSnapshot& configuration,
                                                  const std::vector<ReaderVoiceProfile>& voiceProfiles,
                                                  const std::vector<CuratedModel>& installedModels, bool privateMode,
                                                  const ProviderConnectionStore* connections) {
    std::vector<std::string> warnings;
    for (const KORVELCompanionSettingsSnapshot::CharacterConfiguration& character : configuration.characters) {
        const std::string name(displayName(character.character));
        if (character.voiceProfileID) {
            const bool known = std::any_of(voiceProfiles.begin(), voiceProfiles.end(),
                                           [&](const ReaderVoiceProfile& profile) { return profile.id == *character.voiceProfileID; });
            if (!known) warnings.push_back(name + "\u2019s assigned Voice Profile is missing. Reader settings will be used.");
        }
        if (!character.modelChoice) continue;
        const CompanionModelChoice& choice = *character.modelChoice;
        if (choice.kind == CompanionModelChoice::Kind::provider) {
            // Private Mode is tested first, so its sentence appears even when the connection
            // itself would be usable, and the store is not consulted.
            if (privateMode) {
                warnings.push_back(name + "\u2019s Client model is unavailable in Private Mode. KORVEL will use an available Local default.");
            } else if (!clientChoiceAvailable(connections, choice)) {
                warnings.push_back(name + "\u2019s saved Client model or connection is unavailable. Review the model in Companion settings.");
            }
            continue;
        }
        // The revision has to match as well as the identifier: the same model installed at another
        // revision still gives a warning.
        const bool installed = std::any_of(installedModels.begin(), installedModels.end(), [&](const CuratedModel& model) {
            return model.id == choice.id && model.revision == choice.revision;
        });
        if (installed) continue;
        warnings.push_back(name + (privateMode ? "\u2019s saved Local model revision is unavailable. Private Mode will use an available Local default."
                                               : "\u2019s saved Local model revision is unavailable. Review the model in Companion settings."));
    }
    return warnings;
}

SystemSettingsRestorePlan prepareSystemSettingsRestore(const KORVELSystemSettingsSnapshot& snapshot, const SystemSettingsRestoreContext& context) {
    snapshot.validate();
    // An open call blocks the restore only when the snapshot carries companion settings; other
    // snapshots go on to a plan.
    if (snapshot.companionConfiguration && context.isCallOpen) throw KORVELBackupError::invalidManifest(endVoiceChatBeforeRestoreText);

    SystemSettingsRestorePlan plan;
    plan.snapshot = snapshot;
    plan.memoryGiB = fittedLocalMemoryGiB(snapshot.localMemoryGiB, context.physicalMemoryBytes);

    std::vector<CuratedModel> eligible;
    for (const std::vector<CuratedModel>* list : {&context.installedModels, &context.plannedModels}) {
        for (const CuratedModel& model : *list) {
            // A model whose revision is absent or empty drops out here and so can satisfy neither
            // a role nor a companion choice.
            if (hasPinnedRevision(model)) eligible.push_back(model);
        }
    }
    const std::vector<std::string>& disabled = snapshot.disabledModelIDs;
    const auto isDisabled = [&](const std::string& id) { return std::find(disabled.begin(), disabled.end(), id) != disabled.end(); };
    std::vector<CuratedModel> available;
    for (const CuratedModel& model : eligible) {
        if (!isDisabled(model.id)) available.push_back(model);
    }
    // A fallback has more to prove than a default: a runtime profile and an accepted
    // acknowledgement. An unset callback counts as not accepted, and testing it first avoids
    // calling an empty std::function, which would throw.
    const auto availableWith = [&](const std::string& id, bool asFallback) {
        return std::any_of(available.begin(), available.end(), [&](const CuratedModel& model) {
            if (model.id != id) return false;
            if (!asFallback) return true;
            return model.runtimeProfile.has_value() && context.hasAcceptedAcknowledgement && context.hasAcceptedAcknowledgement(model);
        });
    };
    // A role that was never saved is not missing; only a saved identifier without a usable model
    // sets the flag.
    plan.missingDefault = snapshot.preferredModelID && !availableWith(*snapshot.preferredModelID, false);
    plan.missingFallback = snapshot.fallbackModelID && !availableWith(*snapshot.fallbackModelID, true);

    std::vector<std::string>& warnings = plan.warnings;
    if (plan.memoryGiB != snapshot.localMemoryGiB) {
        warnings.push_back("This computer supports restoring " + std::to_string(plan.memoryGiB) + " GiB of the saved " +
                           std::to_string(snapshot.localMemoryGiB) + " GiB Local memory limit.");
    }
    if (plan.missingDefault) {
        warnings.push_back("The saved Default (" + catalogueName(context.catalogue, *snapshot.preferredModelID) + ") is unavailable with this selection.");
    }
    if (plan.missingFallback) {
        warnings.push_back("The saved Fallback (" + catalogueName(context.catalogue, *snapshot.fallbackModelID) +
                           ") is unavailable or ineligible with this selection.");
    }
    // Checked against eligible, not available: available has already lost the disabled models, so
    // each disabled identifier would look unknown there.
    const bool disablesUnknown = std::any_of(disabled.begin(), disabled.end(), [&](const std::string& id) {
        return std::none_of(eligible.begin(), eligible.end(), [&](const CuratedModel& model) { return model.id == id; });
    });
    if (disablesUnknown) warnings.push_back("Disabled status can be restored only for models that will be installed.");
    if (!snapshot.readerVoiceIdentifier.empty() && !hasVoice(context.voices, snapshot.readerVoiceIdentifier)) {
        warnings.push_back("The saved Reader voice is unavailable on this computer. KORVEL will use a voice available on this computer.");
    }
    if (snapshot.readerVoiceProfiles) {
        const std::vector<ReaderVoiceProfile>& profiles = *snapshot.readerVoiceProfiles;
        const bool unknownVoice = std::any_of(profiles.begin(), profiles.end(),
                                              [&](const ReaderVoiceProfile& profile) { return !hasVoice(context.voices, profile.voiceIdentifier); });
        if (unknownVoice) warnings.push_back("Some saved Voice Profiles use voices unavailable on this computer. Their saved voice selections will be kept.");
    }
    if (snapshot.companionConfiguration) {
        // Saved profiles take the place of the current ones even when the saved list is empty, so
        // an assigned profile absent from it is reported although this computer has it.
        const std::vector<ReaderVoiceProfile>& profiles = snapshot.readerVoiceProfiles ? *snapshot.readerVoiceProfiles : context.currentVoiceProfiles;
        const bool privateMode = snapshot.privateModeEnabled.value_or(context.privateModeEnabled);
        // Passing available means a model planned for installation counts as installed, while a
        // disabled one is reported as unavailable.
        for (std::string& warning : companionRestoreWarnings(*snapshot.companionConfiguration, profiles, available, privateMode, context.connections)) {
            warnings.push_back(std::move(warning));
        }
    }
    return plan;
}

}  // namespace korvel
