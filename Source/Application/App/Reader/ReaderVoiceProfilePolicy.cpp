/*
 * Checks voice profiles and throws at the first broken rule. The list check calls the
 * single-profile check for each element, which in turn calls `validatedName`, so the name rule is
 * kept in one place. Nothing is stored between calls.
 */
#include "Reader/ReaderVoiceProfilePolicy.h"

#include <cmath>
#include <set>

#include "Foundation/ControlCharacters.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "Reader/ReaderVoiceProfileError.h"

namespace korvel::ReaderVoiceProfilePolicy {

namespace {

using Case = ReaderVoiceProfileError::Case;

// Both bounds are inclusive, and NaN and the infinities are refused.
bool within(float value, float lowest, float highest) { return std::isfinite(value) && value >= lowest && value <= highest; }

}  // namespace

std::string validatedName(std::string_view name) {
    // `trimmed` is a view into `name`, so the result is copied out on return. The length is taken
    // after trimming: 80 letters with spaces around them pass.
    const std::string_view trimmed = unicode::trimmingWhitespace(name);
    if (trimmed.empty() || unicode::graphemeCount(trimmed) > 80 || containsControlCharacter(trimmed)) {
        throw ReaderVoiceProfileError(Case::invalidName);
    }
    return std::string(trimmed);
}

void validate(const ReaderVoiceProfile& profile) {
    // A stored name must already be trimmed: " Anna" becomes "Anna", differs, and is refused
    // instead of being quietly corrected.
    if (validatedName(profile.name) != profile.name) throw ReaderVoiceProfileError(Case::invalidName);
    const std::string& voice = profile.voiceIdentifier;
    if (voice.empty() || unicode::graphemeCount(voice) > 512 || containsControlCharacter(voice)) {
        throw ReaderVoiceProfileError(Case::invalidVoiceIdentifier);
    }
    // The smallest rate is the float nearest to 0.1, as stored.
    if (!within(profile.rate, 0.1F, 1.0F) || !within(profile.pitch, 0.5F, 2.0F) || !within(profile.volume, 0.0F, 1.0F)) {
        throw ReaderVoiceProfileError(Case::invalidPlaybackValues);
    }
}

void validate(const std::vector<ReaderVoiceProfile>& profiles) {
    std::set<UUID> identifiers;
    for (const ReaderVoiceProfile& profile : profiles) {
        if (!identifiers.insert(profile.id).second) throw ReaderVoiceProfileError(Case::duplicateIdentifier);
    }
    std::set<std::string> names;
    for (const ReaderVoiceProfile& profile : profiles) {
        validate(profile);
        // "Anna" and "ANNA" both become "anna", so the second one is refused.
        if (!names.insert(unicode::lowercased(profile.name)).second) throw ReaderVoiceProfileError(Case::duplicateName);
    }
}

}  // namespace korvel::ReaderVoiceProfilePolicy
