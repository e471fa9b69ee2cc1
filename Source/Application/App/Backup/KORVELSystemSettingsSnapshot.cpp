/*
 * Checks a snapshot of the system settings and converts it to and from JSON. Decoding settles only
 * that keys are present and have the right type, while validate() decides whether the values are
 * acceptable, so a decoded snapshot needs that call before its values are used. Refusals made here
 * are thrown as an invalidManifest error with a sentence for the reason, and the first one found
 * ends the check. The two JSON functions must agree on key names and on which keys may be missing.
 */
#include "Backup/KORVELSystemSettingsSnapshot.h"

#include <unicode/uchar.h>

#include <cmath>
#include <set>

#include "Appearance/KORVELAppearanceValues.h"
#include "Foundation/KORVELBackupError.h"
#include "Foundation/SinglePrecisionJSON.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELCore/Sessions/KORVELUserFriendlyName.h"
#include "Reader/ReaderVoiceProfileError.h"
#include "Reader/ReaderVoiceProfilePolicy.h"

namespace korvel {

namespace {

[[noreturn]] void refuse(std::string reason) { throw KORVELBackupError::invalidManifest(std::move(reason)); }

// The comparison is exact, including case: "light" does not match "Light".
bool isOneOf(const std::string& value, std::initializer_list<std::string_view> accepted) {
    for (const std::string_view candidate : accepted) {
        if (value == candidate) return true;
    }
    return false;
}

// Both ends are included. NaN and the infinities are refused.
bool within(float value, float lowest, float highest) { return std::isfinite(value) && value >= lowest && value <= highest; }

// Accepts letters, combining marks and numbers of any script besides the three punctuation
// characters. "model-3.1_b" passes, while "group/model" fails at the slash and a space fails as
// well.
bool identifierScalar(char32_t scalar) {
    if (scalar == U'-' || scalar == U'.' || scalar == U'_') return true;
    // The macro yields a mask with the single bit of the character's general category, so one test
    // covers all the letter, mark and number categories.
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(scalar));
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace

bool KORVELSystemSettingsSnapshot::isModelIdentifier(std::string_view text) {
    // The limit counts graphemes, not bytes or scalars: an "e" followed by a combining acute
    // accent counts as one of the 128, though the loop below tests both scalars.
    if (text.empty() || unicode::graphemeCount(text) > 128) return false;
    std::size_t offset = 0;
    while (offset < text.size()) {
        // An invalid sequence reads as U+FFFD, which is no identifier scalar.
        if (!identifierScalar(unicode::decodeNext(text, offset))) return false;
    }
    return true;
}

// Throws at the first value that is not acceptable and changes nothing. Optional settings that are
// absent are skipped, so only those present have to be valid. The order of the checks decides
// which reason is reported when several values are wrong.
void KORVELSystemSettingsSnapshot::validate() const {
    if (launchDestinationID && !isOneOf(*launchDestinationID, {"companion", "sessionWindow"})) refuse("The startup view is unsupported.");
    if (companionTarinOutfitID && !enumFromRaw<CompanionTarinOutfit>(*companionTarinOutfitID)) refuse("The TARIN outfit is unsupported.");
    if (companionConfiguration) {
        // A configuration without a profile collection is refused before its own content is looked
        // at. The content of the collection is checked only at the end of this method.
        if (!readerVoiceProfiles) refuse("Companion configurations require a saved Voice Profile collection.");
        companionConfiguration->validate();
    }
    // Only a name that draft() gives back unchanged passes; one that it would alter is refused
    // here, not corrected.
    if (userFriendlyName && KORVELUserFriendlyName::draft(*userFriendlyName) != *userFriendlyName) refuse("The User Friendly Name is invalid.");
    if (companionDressColourID && !enumFromRaw<CompanionDressColour>(*companionDressColourID)) {
        refuse("The Companion dress colour is unsupported.");
    }
    if (!isOneOf(appearance, {"System", "Light", "Dark"})) refuse("The appearance value is unsupported.");
    if (!isOneOf(interfaceSkinID, {"business-office", "hi-tech-space", "standard", "tech-dark", "tech-light"})) {
        refuse("The interface-skin identifier is unsupported.");
    }
    if (!fontSizeFromRaw(fontSizeID)) refuse("The font-size identifier is unsupported.");
    // Both limits are allowed values: 3 and 1024 pass, 2 and 1025 do not.
    if (localMemoryGiB < 3 || localMemoryGiB > 1024) refuse("The Local memory limit is outside the supported range.");
    // Zero is accepted here, unlike for the memory limit.
    if (manualMaximumOutputTokens < 0 || manualMaximumOutputTokens > 262144) refuse("The manual output limit is outside the supported range.");
    if (preferredModelID && !isModelIdentifier(*preferredModelID)) refuse("The preferred model identifier is invalid.");
    if (fallbackModelID && !isModelIdentifier(*fallbackModelID)) refuse("The fallback model identifier is invalid.");
    // The set drops repeated entries, so a difference in size reveals a duplicate: "a", "b", "a"
    // gives 3 against 2 and is refused. An empty list passes.
    const std::set<std::string> distinct(disabledModelIDs.begin(), disabledModelIDs.end());
    bool disabledValid = disabledModelIDs.size() <= 128 && distinct.size() == disabledModelIDs.size();
    for (const std::string& identifier : disabledModelIDs) disabledValid = disabledValid && isModelIdentifier(identifier);
    if (!disabledValid) refuse("The disabled model identifiers are invalid.");
    // The smallest rate is the float nearest to 0.1; a volume of -0 compares equal to 0.
    if (!within(readerRate, 0.1F, 1.0F) || !within(readerPitch, 0.5F, 2.0F) || !within(readerVolume, 0.0F, 1.0F)) {
        refuse("A Reader playback value is outside the supported range.");
    }
    if (readerVoiceProfiles) {
        // Turns a profile error into the same error type as the other refusals here and keeps its
        // description as the detail. Other exceptions pass through unchanged.
        try {
            ReaderVoiceProfilePolicy::validate(*readerVoiceProfiles);
        } catch (const ReaderVoiceProfileError& error) {
            refuse("The saved Voice Profile collection is invalid: " + error.description());
        }
    }
}

// Does not validate. The three playback values go through singlePrecisionJSON because a float
// simply widened to double carries extra digits: 0.1F would become 0.10000000149011612.
JSON toJSON(const KORVELSystemSettingsSnapshot& s) {
    return JSONObjectWriter()
        .field("appearance", s.appearance)
        .field("interfaceSkinID", s.interfaceSkinID)
        .field("fontSizeID", s.fontSizeID)
        .field("localMemoryGiB", s.localMemoryGiB)
        .field("manualMaximumOutputTokens", s.manualMaximumOutputTokens)
        .field("separatesModelReasoning", s.separatesModelReasoning)
        .optional("nemotronThinkingEnabled", s.nemotronThinkingEnabled)
        .field("reasoningPanelExpanded", s.reasoningPanelExpanded)
        .field("includeReasoningInExports", s.includeReasoningInExports)
        .field("retainRawModelStreamForDiagnostics", s.retainRawModelStreamForDiagnostics)
        .field("readerVoiceIdentifier", s.readerVoiceIdentifier)
        .field("readerRate", singlePrecisionJSON(s.readerRate))
        .field("readerPitch", singlePrecisionJSON(s.readerPitch))
        .field("readerVolume", singlePrecisionJSON(s.readerVolume))
        .optional("readerVoiceProfiles", s.readerVoiceProfiles)
        .field("automaticallyResumesInterruptedDownloads", s.automaticallyResumesInterruptedDownloads)
        .field("automaticModelCaching", s.automaticModelCaching)
        .optional("preferredModelID", s.preferredModelID)
        .optional("fallbackModelID", s.fallbackModelID)
        .field("disabledModelIDs", s.disabledModelIDs)
        .optional("launchDestinationID", s.launchDestinationID)
        .optional("companionDressColourID", s.companionDressColourID)
        .optional("companionTarinOutfitID", s.companionTarinOutfitID)
        .optional("privateModeEnabled", s.privateModeEnabled)
        .optional("showsSidebarCompanion", s.showsSidebarCompanion)
        .optional("userFriendlyName", s.userFriendlyName)
        .optional("companionConfiguration", s.companionConfiguration)
        .take();
}

// Reads into a local snapshot, so a failure leaves `out` untouched. Ranges and identifiers are not
// judged here: a localMemoryGiB of 2 decodes and is refused only by validate().
void fromJSON(const JSON& json, KORVELSystemSettingsSnapshot& out) {
    const JSONObjectReader reader(json);
    KORVELSystemSettingsSnapshot s;
    reader.required("appearance", s.appearance);
    // The skin, the font size, the caching switch and the disabled models have fallbacks, so a
    // snapshot without these keys can still be read. The other keys read with required() have
    // none.
    s.interfaceSkinID = reader.valueOr<std::string>("interfaceSkinID", "standard");
    s.fontSizeID = reader.valueOr<std::string>("fontSizeID", "standard");
    reader.required("localMemoryGiB", s.localMemoryGiB);
    reader.required("manualMaximumOutputTokens", s.manualMaximumOutputTokens);
    reader.required("separatesModelReasoning", s.separatesModelReasoning);
    reader.optional("nemotronThinkingEnabled", s.nemotronThinkingEnabled);
    reader.required("reasoningPanelExpanded", s.reasoningPanelExpanded);
    reader.required("includeReasoningInExports", s.includeReasoningInExports);
    reader.required("retainRawModelStreamForDiagnostics", s.retainRawModelStreamForDiagnostics);
    reader.required("readerVoiceIdentifier", s.readerVoiceIdentifier);
    // The conversion sees only the value and cannot tell which key it belongs to, so the key is
    // put in front of the error's path here. Catching by reference and rethrowing with a bare
    // throw keeps that addition.
    const auto single = [&](std::string_view key) {
        try {
            return singlePrecisionFromJSON(reader.required<JSON>(key));
        } catch (DecodingError& error) {
            error.prependPath(std::string(key));
            throw;
        }
    };
    s.readerRate = single("readerRate");
    s.readerPitch = single("readerPitch");
    s.readerVolume = single("readerVolume");
    reader.optional("readerVoiceProfiles", s.readerVoiceProfiles);
    reader.required("automaticallyResumesInterruptedDownloads", s.automaticallyResumesInterruptedDownloads);
    // A missing key means that caching is on, so absence and an explicit false are different.
    s.automaticModelCaching = reader.valueOr<bool>("automaticModelCaching", true);
    reader.optional("preferredModelID", s.preferredModelID);
    reader.optional("fallbackModelID", s.fallbackModelID);
    s.disabledModelIDs = reader.valueOr<std::vector<std::string>>("disabledModelIDs", {});
    reader.optional("launchDestinationID", s.launchDestinationID);
    reader.optional("companionDressColourID", s.companionDressColourID);
    reader.optional("companionTarinOutfitID", s.companionTarinOutfitID);
    reader.optional("privateModeEnabled", s.privateModeEnabled);
    reader.optional("showsSidebarCompanion", s.showsSidebarCompanion);
    reader.optional("userFriendlyName", s.userFriendlyName);
    reader.optional("companionConfiguration", s.companionConfiguration);
    out = std::move(s);
}

}  // namespace korvel
