#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Companion/KORVELCompanionSettingsSnapshot.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "Reader/ReaderVoiceProfile.h"

namespace korvel {

// Every System Setting a settings backup holds, as the Settings window gathers it. A plain value;
// equality covers every field. The default value is a valid snapshot.
struct KORVELSystemSettingsSnapshot {
    std::string appearance = "System";
    std::string interfaceSkinID = "standard";
    std::string fontSizeID = "standard";
    std::int64_t localMemoryGiB = 4;
    std::int64_t manualMaximumOutputTokens = 0;
    bool separatesModelReasoning = true;
    std::optional<bool> nemotronThinkingEnabled;
    bool reasoningPanelExpanded = false;
    bool includeReasoningInExports = false;
    bool retainRawModelStreamForDiagnostics = false;
    std::string readerVoiceIdentifier;
    float readerRate = 0.5F;
    float readerPitch = 1.0F;
    float readerVolume = 1.0F;
    std::optional<std::vector<ReaderVoiceProfile>> readerVoiceProfiles;
    bool automaticallyResumesInterruptedDownloads = true;
    bool automaticModelCaching = true;
    std::optional<std::string> preferredModelID;
    std::optional<std::string> fallbackModelID;
    std::vector<std::string> disabledModelIDs;
    std::optional<std::string> launchDestinationID;
    std::optional<std::string> companionDressColourID;
    std::optional<std::string> companionTarinOutfitID;
    std::optional<bool> privateModeEnabled;
    std::optional<bool> showsSidebarCompanion;
    std::optional<std::string> userFriendlyName;
    std::optional<KORVELCompanionSettingsSnapshot> companionConfiguration;

    // 1 to 128 characters, each scalar a letter, a mark, a number or one of "-", "." and "_".
    static bool isModelIdentifier(std::string_view text);

    // The first rule broken, as KORVELBackupError::invalidManifest with its sentence: the launch
    // destination, the TARIN outfit, the Companion configuration (which needs the voice
    // profiles; its own errors pass through), the friendly name in its normalised form, the
    // dress colour, appearance, skin, font size, the memory and output limits, the model
    // identifiers, the Reader values, then the voice profiles ("The saved Voice Profile collection
    // is invalid: " and the policy's sentence).
    void validate() const;

    friend bool operator==(const KORVELSystemSettingsSnapshot&, const KORVELSystemSettingsSnapshot&) = default;
};

// One object keyed by the field names. Required when read: appearance, both limits, the four
// reasoning and diagnostics switches but `nemotronThinkingEnabled`, the Reader voice and its
// three values and `automaticallyResumesInterruptedDownloads`; an absent skin or font size is
// "standard", caching true and the disabled list empty. Written: every field but the optional
// ones, which appear only when present. Unknown keys are passed over.
JSON toJSON(const KORVELSystemSettingsSnapshot& snapshot);
void fromJSON(const JSON& json, KORVELSystemSettingsSnapshot& out);

}  // namespace korvel
