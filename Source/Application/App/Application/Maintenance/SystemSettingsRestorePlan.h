#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Backup/KORVELSystemSettingsSnapshot.h"
#include "Companion/KORVELCompanionSettingsSnapshot.h"
#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "Reader/ReaderVoice.h"
#include "Reader/ReaderVoiceProfile.h"

namespace korvel {

class ProviderConnectionStore;

// What restoring a saved System Settings snapshot on this computer will do: the snapshot as
// saved, the Local memory limit fitted to this computer, whether the saved Default and Fallback
// roles can be kept, and every adjustment as a sentence, in a fixed order.
struct SystemSettingsRestorePlan {
    KORVELSystemSettingsSnapshot snapshot;
    std::int64_t memoryGiB = 4;
    bool missingDefault = false;
    bool missingFallback = false;
    std::vector<std::string> warnings;

    // The re-check before applying: the limit and the warnings.
    bool sameOutcome(const SystemSettingsRestorePlan& other) const { return memoryGiB == other.memoryGiB && warnings == other.warnings; }

    friend bool operator==(const SystemSettingsRestorePlan&, const SystemSettingsRestorePlan&) = default;
};

// Everything of this computer and workspace that a plan is checked against, passed explicitly.
struct SystemSettingsRestoreContext {
    // Physical memory in bytes.
    std::uint64_t physicalMemoryBytes = 0;
    // The installed models, in the library's order, then the models a backup-set restore will
    // install before the settings are applied.
    std::vector<CuratedModel> installedModels;
    std::vector<CuratedModel> plannedModels;
    // The library's whole catalogue, for display names; none without one.
    std::optional<CuratedModelCatalogue> catalogue;
    // Whether the model's current terms and download authorisation are on record.
    std::function<bool(const CuratedModel&)> hasAcceptedAcknowledgement;
    // The Reader's voices on this computer and its stored voice profiles.
    std::vector<ReaderVoice> voices;
    std::vector<ReaderVoiceProfile> currentVoiceProfiles;
    // The Client connections; none counts as no connection at all.
    const ProviderConnectionStore* connections = nullptr;
    // The current Private Mode state, used when the snapshot saved none.
    bool privateModeEnabled = false;
    // Whether a companion Voice Chat is open.
    bool isCallOpen = false;
};

// The Local memory limit applied for a saved one: 4 below 8 GiB of memory, else the saved value
// raised to 4 and capped at 120 from 124 GiB on, below that at the whole GiB less 4.
std::int64_t fittedLocalMemoryGiB(std::int64_t savedGiB, std::uint64_t physicalMemoryBytes);

// Validates the snapshot (its error passes through), refuses while a Voice Chat is open and
// companion configurations are saved, then plans. Throws KORVELBackupError.
SystemSettingsRestorePlan prepareSystemSettingsRestore(const KORVELSystemSettingsSnapshot& snapshot, const SystemSettingsRestoreContext& context);

// The sentences about saved companion configurations that cannot be restored as saved, per
// character in stored order: a missing voice profile, then an unavailable Client or Local model.
std::vector<std::string> companionRestoreWarnings(const KORVELCompanionSettingsSnapshot& configuration,
                                                  const std::vector<ReaderVoiceProfile>& voiceProfiles,
                                                  const std::vector<CuratedModel>& installedModels, bool privateMode,
                                                  const ProviderConnectionStore* connections);

// The refusal while a Voice Chat is open.
inline constexpr const char* endVoiceChatBeforeRestoreText = "End the current Voice Chat before restoring Companion configurations.";

}  // namespace korvel
