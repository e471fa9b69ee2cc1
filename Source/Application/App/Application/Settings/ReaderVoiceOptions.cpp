/*
 * Turns the Reader's voice catalogue into titled picker groups, walking a fixed list of qualities
 * so that the order never depends on how the catalogue stores them.
 */
#include "Application/Settings/ReaderVoiceOptions.h"

namespace korvel {

std::string readerVoiceOptionTitle(const ReaderVoice& voice) { return voice.name + " \u2014 " + voice.language; }

std::vector<ReaderVoiceOptionGroup> readerVoiceOptionGroups(const ReaderVoiceCatalog& catalog) {
    std::vector<ReaderVoiceOptionGroup> groups;
    for (const ReaderVoiceQuality quality : {ReaderVoiceQuality::premium, ReaderVoiceQuality::enhanced, ReaderVoiceQuality::standard}) {
        const auto found = catalog.groups.find(quality);
        // A missing quality and one with an empty list are treated alike, so no heading appears
        // with nothing under it.
        if (found == catalog.groups.end() || found->second.empty()) continue;
        ReaderVoiceOptionGroup group{std::string(displayWord(quality)), {}};
        for (const ReaderVoice& voice : found->second) group.options.push_back({voice.identifier, readerVoiceOptionTitle(voice)});
        groups.push_back(std::move(group));
    }
    return groups;
}

}  // namespace korvel
