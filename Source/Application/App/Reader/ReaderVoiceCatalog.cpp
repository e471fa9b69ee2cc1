/*
 * Turns a raw list of synthesiser voices into a sorted value without repeats, with lookup tables
 * and one suggested voice for a locale. `make` does the work in a fixed order: it drops repeats,
 * sorts, fills the groups and the identifier map from the sorted list, and last searches that same
 * list for the suggestion. The small helpers reduce an ICU locale name to the tags that the search
 * compares. The tables hold copies of the voices, so a later change to one member does not reach
 * the others.
 */
#include "Reader/ReaderVoiceCatalog.h"

#include <unicode/locid.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

namespace {

// ICU wants a null-terminated string, which a `string_view` need not be, hence the copy. "en_US"
// gives "en".
std::string languageCode(std::string_view localeIdentifier) {
    const std::string id(localeIdentifier);
    return icu::Locale(id.c_str()).getLanguage();
}

// The locale's language and region as a tag ("en_US_POSIX" gives "en-US"); empty without either.
std::string languageAndRegion(std::string_view localeIdentifier) {
    const std::string id(localeIdentifier);
    const icu::Locale locale(id.c_str());
    const std::string language = locale.getLanguage(), region = locale.getCountry();
    if (language.empty() || region.empty()) return {};
    return language + "-" + region;
}

// Tags compared ignoring case, with "_" and "-" alike.
bool sameTag(std::string_view a, std::string_view b) {
    // `std::tolower` is undefined for negative values, so each char goes through `unsigned char`
    // first.
    const auto folded = [](char c) { return c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return folded(x) == folded(y); });
}

// The hyphen test stops a code from matching a longer one: "en" accepts "en" and "en-GB" but not
// "eng". Unlike `sameTag`, this comparison is case-sensitive.
bool speaks(const ReaderVoice& voice, const std::string& code) {
    return voice.language == code || (voice.language.size() > code.size() && voice.language.starts_with(code) &&
                                      voice.language[code.size()] == '-');
}

}  // namespace

ReaderVoiceCatalog ReaderVoiceCatalog::make(const std::vector<ReaderVoice>& voices, std::string_view localeIdentifier) {
    ReaderVoiceCatalog catalog;
    std::set<std::string, std::less<>> seen;
    for (const ReaderVoice& voice : voices) {
        if (seen.insert(voice.identifier).second) catalog.voices.push_back(voice);
    }
    std::stable_sort(catalog.voices.begin(), catalog.voices.end(), [](const ReaderVoice& a, const ReaderVoice& b) {
        if (a.quality != b.quality) return a.quality < b.quality;
        if (a.language != b.language) return unicode::localizedStandardCompare(a.language, b.language) < 0;
        return unicode::localizedStandardCompare(a.name, b.name) < 0;
    });
    for (const ReaderVoice& voice : catalog.voices) {
        catalog.groups[voice.quality].push_back(voice);
        catalog.byIdentifier.emplace(voice.identifier, voice);
    }
    // With no voices there is nothing to recommend, and the `front()` call below needs at least
    // one.
    if (catalog.voices.empty()) return catalog;
    // A voice of the user's own region first: a synthesiser that rates all its voices alike would
    // otherwise leave the choice to the alphabetically first region of the language.
    if (const std::string tag = languageAndRegion(localeIdentifier); !tag.empty()) {
        const auto regional = std::find_if(catalog.voices.begin(), catalog.voices.end(), [&](const ReaderVoice& v) { return sameTag(v.language, tag); });
        // Region outranks quality here: for "en_GB", a standard "en-GB" voice wins over a premium
        // "en-US" one.
        if (regional != catalog.voices.end()) catalog.recommendedVoice = *regional;
    }
    const std::string code = languageCode(localeIdentifier);
    if (!catalog.recommendedVoice && !code.empty()) {
        const auto match = std::find_if(catalog.voices.begin(), catalog.voices.end(), [&](const ReaderVoice& v) { return speaks(v, code); });
        if (match != catalog.voices.end()) catalog.recommendedVoice = *match;
    }
    if (!catalog.recommendedVoice) catalog.recommendedVoice = catalog.voices.front();
    return catalog;
}

// Returns null for an unknown identifier. The pointer leads into this catalogue's own map, so it
// must not outlive the catalogue.
const ReaderVoice* ReaderVoiceCatalog::voice(std::string_view identifier) const {
    const auto found = byIdentifier.find(identifier);
    return found == byIdentifier.end() ? nullptr : &found->second;
}

std::string_view displayWord(ReaderVoiceQuality quality) {
    switch (quality) {
        case ReaderVoiceQuality::premium: return "Premium";
        case ReaderVoiceQuality::enhanced: return "Enhanced";
        case ReaderVoiceQuality::standard: return "Standard";
    }
    return "Standard";
}

}  // namespace korvel
