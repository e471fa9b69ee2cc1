#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "KORVELSpeech/PocketsphinxModelCatalog.h"

namespace korvel::speech {

// What one recognition run reports, in order: any number of partial and final results, then
// exactly one `end` or `failed`, after which the run reports nothing more.
struct PocketsphinxEvent {
    enum class Kind { partial, final, end, failed };
    Kind kind = Kind::end;
    // partial: the current utterance's text so far ("" clears a partial that came to nothing);
    // final: a finished utterance, never empty; failed: the decoder's complaint; end: "".
    // After a run's first final, every non-empty text begins with one space, so the texts of a run
    // join without a separator: "go forward ten meters" + " go forward".
    std::string text;

    friend bool operator==(const PocketsphinxEvent&, const PocketsphinxEvent&) = default;
};

// What became of one block of audio handed to `feed`.
enum class PocketsphinxFeedResult {
    enqueued,
    dropped,     // the input queue is full; the block is lost
    terminated,  // no run is taking input (never started, input ended, cancelled, or failed)
};

// One loaded pocketsphinx model, kept for any number of recognition runs, one at a time. Each run
// decodes 16 kHz mono signed 16-bit audio on a private thread; the sink is called on that thread.
// start, feed, endInput, cancel and the destructor may be called from any thread, but not
// concurrently with each other except feed (which may come from a second thread).
class PocketsphinxRecognizer final {
public:
    static constexpr int sampleRate = 16000;

    struct Options {
        // A JSGF grammar file decoded in place of the model's language model.
        std::optional<std::filesystem::path> grammar;
        // How many fed blocks wait for the decoder before `feed` drops the next.
        std::size_t inputCapacity = 16;
    };

    using Sink = std::function<void(const PocketsphinxEvent&)>;

    // Loads the listed model of `locale` (compared, never used as a path). Throws korvel::Error
    // when no such model is installed or pocketsphinx cannot load it. Takes a while: the language
    // model alone is tens of megabytes.
    static std::unique_ptr<PocketsphinxRecognizer> load(const PocketsphinxModelCatalog& catalog, std::string_view locale,
                                                        Options options);
    static std::unique_ptr<PocketsphinxRecognizer> load(const PocketsphinxModelCatalog& catalog, std::string_view locale) {
        return load(catalog, locale, Options{});
    }

    ~PocketsphinxRecognizer();  // cancels a running run
    PocketsphinxRecognizer(const PocketsphinxRecognizer&) = delete;
    PocketsphinxRecognizer& operator=(const PocketsphinxRecognizer&) = delete;

    const PocketsphinxModel& model() const;

    // Which run a block of audio belongs to: each start begins a new one.
    using RunNumber = std::uint64_t;

    // Begins a run that reports to `sink`. A run still going is cancelled first (its `end` comes
    // before this returns).
    RunNumber start(Sink sink);
    // Hands the decoder one block of samples (copied) for the current run.
    PocketsphinxFeedResult feed(std::span<const std::int16_t> samples);
    // As above, but only while `run` is the current run: a block that a producer of an older run
    // hands over late is `terminated`, never decoded in a newer run.
    PocketsphinxFeedResult feed(RunNumber run, std::span<const std::int16_t> samples);
    // The number of the latest run started (0 before the first).
    RunNumber currentRun() const;
    // No more input: what was fed is decoded, the last final result follows, then `end`.
    // Returns at once; the events arrive on the run's thread.
    void endInput();
    // Waits until the run has delivered its last event.
    void waitUntilEnded();
    // Ends the run at once: audio still queued is discarded, no further result, then `end`.
    // Returns once `end` was delivered (at once when called from the sink).
    void cancel();

private:
    struct State;
    explicit PocketsphinxRecognizer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace korvel::speech
