#pragma once

#include <string>
#include <utility>

namespace korvel {

// What happens to an utterance while it is spoken. `text` carries the word or phoneme of those two
// kinds and is empty for the others. The end of an utterance is no event: drivers report it through
// `ReaderSpeechDriverDelegate::readerSpeechDriverDidFinish`.
struct ReaderSpeechDriverEvent {
    enum class Kind { word, phoneme, started, paused, resumed };

    Kind kind = Kind::started;
    std::string text;

    static ReaderSpeechDriverEvent word(std::string word) { return {Kind::word, std::move(word)}; }
    static ReaderSpeechDriverEvent phoneme(std::string phoneme) { return {Kind::phoneme, std::move(phoneme)}; }
    static ReaderSpeechDriverEvent started() { return {Kind::started, {}}; }
    static ReaderSpeechDriverEvent paused() { return {Kind::paused, {}}; }
    static ReaderSpeechDriverEvent resumed() { return {Kind::resumed, {}}; }

    friend bool operator==(const ReaderSpeechDriverEvent&, const ReaderSpeechDriverEvent&) = default;
};

}  // namespace korvel
