#include "Reader/ReaderVoiceCatalog.h"

#include <unicode/locid.h>

#include <algorithm>
#include <set>

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

namespace {

std::string languageCode(std::string_view localeIdentifier) {
    const std::string id(localeIdentifier);
    return icu::Locale(id.c_str()).getLanguage();
}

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
    if (catalog.voices.empty()) return catalog;
    const std::string code = languageCode(localeIdentifier);
    if (!code.empty()) {
        const auto match = std::find_if(catalog.voices.begin(), catalog.voices.end(), [&](const ReaderVoice& v) { return speaks(v, code); });
        if (match != catalog.voices.end()) catalog.recommendedVoice = *match;
    }
    if (!catalog.recommendedVoice) catalog.recommendedVoice = catalog.voices.front();
    return catalog;
}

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
