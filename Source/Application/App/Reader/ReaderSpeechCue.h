#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// One numbered, time-stamped step of a reading, as the Reader publishes it. A consumer that keeps
// the highest revision it handled drops every cue whose revision is not higher.
struct ReaderSpeechCue {
    // What happened. `text` holds the word or phoneme of those two cases and is empty otherwise;
    // two kinds are equal when the case and the text are.
    struct Kind {
        enum class Case { word, phoneme, queued, started, paused, resumed, finished, cancelled };

        Case value = Case::queued;
        std::string text;

        static Kind word(std::string word) { return {Case::word, std::move(word)}; }
        static Kind phoneme(std::string phoneme) { return {Case::phoneme, std::move(phoneme)}; }
        static Kind queued() { return {Case::queued, {}}; }
        static Kind started() { return {Case::started, {}}; }
        static Kind paused() { return {Case::paused, {}}; }
        static Kind resumed() { return {Case::resumed, {}}; }
        static Kind finished() { return {Case::finished, {}}; }
        static Kind cancelled() { return {Case::cancelled, {}}; }

        friend bool operator==(const Kind&, const Kind&) = default;
    };

    std::uint64_t revision = 0;  // 1 for a publisher's first cue, one more for each later one
    std::string sourceID;        // the reading's source (the message or reply being read)
    UUID utteranceID;            // the chunk the cue is about
    Kind kind;
    float rate = 0;              // the speech rate of that utterance
    double uptime = 0;           // seconds since boot at publication, on the monotonic clock

    friend bool operator==(const ReaderSpeechCue&, const ReaderSpeechCue&) = default;
};

}  // namespace korvel
