#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Reader/ReaderVoice.h"

namespace korvel {

// The Reader's view of the installed voices: without duplicates, in catalogue order (quality
// first, then language tag, then name, each tag and name by the current locale's standard
// comparison; ties keep their input order), grouped by quality, by identifier, and the voice
// recommended for a locale's language. Plain value; equality covers every field.
struct ReaderVoiceCatalog {
    std::vector<ReaderVoice> voices;
    // Only qualities that have voices; each list in catalogue order.
    std::map<ReaderVoiceQuality, std::vector<ReaderVoice>> groups;
    std::map<std::string, ReaderVoice, std::less<>> byIdentifier;
    // The first voice whose language is the locale's language and region ("en_US" and
    // "en_US_POSIX" give "en-US"; case and "_"/"-" ignored); else the first whose language is the
    // locale's language code or starts with it and a hyphen; the first voice when none matches or
    // the locale names no language; none without voices.
    std::optional<ReaderVoice> recommendedVoice;

    // Keeps the first voice of each identifier. `localeIdentifier` is an ICU locale name such as
    // "en_US". Pure apart from reading the current locale's collation.
    static ReaderVoiceCatalog make(const std::vector<ReaderVoice>& voices, std::string_view localeIdentifier);

    // The catalogue's voice with this identifier.
    const ReaderVoice* voice(std::string_view identifier) const;

    friend bool operator==(const ReaderVoiceCatalog&, const ReaderVoiceCatalog&) = default;
};

// The word a profile's voice description shows: "Premium", "Enhanced" or "Standard".
std::string_view displayWord(ReaderVoiceQuality quality);

}  // namespace korvel
