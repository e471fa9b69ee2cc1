#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel::speech {

// One voice espeak-ng lists. `identifier` is its file under the data folder ("gmw/en-US"),
// `language` the first language it speaks in canonical BCP 47 case ("en-US").
struct EspeakVoice {
    std::string identifier;
    std::string name;
    std::string language;

    friend bool operator==(const EspeakVoice&, const EspeakVoice&) = default;
};

// A point of the synthesised audio: a word of the input or an IPA phoneme, at `sample` frames
// from the utterance's first frame.
struct EspeakMark {
    enum class Kind { word, phoneme };
    Kind kind = Kind::word;
    std::size_t sample = 0;
    // word: the code-point range of the input text, as espeak reports it (0-based start; may be
    // empty or reach beyond the text, callers check).
    std::size_t start = 0;
    std::size_t length = 0;
    // phoneme: its IPA text, possibly empty (a pause).
    std::string phoneme;
};

// What one utterance produces, in order: any number of blocks (about 50 ms of audio each, with
// the marks espeak reported alongside), then `finished` or `failed`.
struct EspeakOutput {
    enum class Kind { block, finished, failed };
    Kind kind = Kind::block;
    std::vector<std::int16_t> samples;  // 22,050 Hz mono
    std::vector<EspeakMark> marks;
};

struct EspeakUtterance {
    std::string text;  // UTF-8, spoken as plain characters (no markup, no phoneme input)
    // A listed identifier, or empty for the default voice. Anything else fails the utterance: the
    // name is never handed to espeak, which would open it as a path.
    std::string voiceIdentifier;
    int rate = 175;    // words per minute, 80 to 450
    int pitch = 50;    // 0 to 100
    int volume = 100;  // 0 to 200
};

// espeak-ng on one private thread that owns the library: it initialises it, reads its voices
// (again whenever a voice file is added or removed under the data folder), and synthesises the
// queued utterances in order, handing their output to each utterance's sink on that thread.
// Every member may be called from any thread. espeak keeps global state: one synthesiser per
// process at a time.
class EspeakSynthesizer final {
public:
    static constexpr int sampleRate = 22050;

    using Sink = std::function<void(EspeakOutput)>;

    struct Options {
        // Told, on the synthesis thread, each voice identifier handed to espeak.
        std::function<void(const std::string&)> voiceSelected;
    };

    // One registration for voice changes; releasing it removes it.
    class Subscription {
    public:
        virtual ~Subscription() = default;
    };

    EspeakSynthesizer() : EspeakSynthesizer(Options{}) {}
    explicit EspeakSynthesizer(Options options);
    ~EspeakSynthesizer();
    EspeakSynthesizer(const EspeakSynthesizer&) = delete;
    EspeakSynthesizer& operator=(const EspeakSynthesizer&) = delete;

    // Waits until espeak was initialised: false when it could not be (no data), in which case
    // there are no voices and every utterance fails.
    bool waitUntilReady() const;
    // The voices as last read, copied; empty until the first reading and without data.
    std::vector<EspeakVoice> voices() const;
    // The voice used when an utterance names none: "gmw/en" when listed, else the first listed.
    std::string defaultVoiceIdentifier() const;
    // The data folder espeak reads (empty until ready or without data).
    std::filesystem::path dataFolder() const;

    // Called on the synthesis thread after the voices were read again.
    [[nodiscard]] std::unique_ptr<Subscription> subscribeToVoiceChanges(std::function<void()> changed);

    // Queues an utterance; its output goes to `sink` on the synthesis thread. Returns at once.
    void synthesize(EspeakUtterance utterance, Sink sink);
    // Drops every queued utterance and ends the running one at its next block. Once this returns
    // no sink of those utterances is called again.
    void stop();
    // Waits until every utterance queued so far has ended (for tests and benchmarks).
    void waitUntilIdle();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Words per minute for the Reader's rate scale: 0.1 → 80, 0.5 → 175, 1.0 → 450, linear between.
int espeakRate(float rate);
// 50 + 50·log2(multiplier), within 0 to 100.
int espeakPitch(float multiplier);
// round(100·volume), within 0 to 100.
int espeakVolume(float volume);

}  // namespace korvel::speech
