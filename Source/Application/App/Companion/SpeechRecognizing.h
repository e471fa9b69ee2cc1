#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvel {

// What one recognition run reports, in order: any number of partial and final results, then
// exactly one `end` or `failed`, after which the run reports nothing more.
struct SpeechRecognitionEvent {
    enum class Kind { partial, final, end, failed };
    Kind kind = Kind::end;
    // partial: the current utterance so far; final: a finished utterance; failed: why recognition
    // stopped. Texts carry their own spacing: a run's results join without a separator.
    std::string text;

    friend bool operator==(const SpeechRecognitionEvent&, const SpeechRecognitionEvent&) = default;
};

// What became of one block of audio handed to a run.
enum class SpeechFeedResult {
    enqueued,
    dropped,     // the recogniser's queue is full: it fell behind
    terminated,  // the run takes no more input (ended, cancelled, failed or superseded)
};

// One recognition run. Audio fed to a run that is over, or was superseded by a newer run of the
// same recogniser, is `terminated`: a late block of an old run never reaches a newer one.
class SpeechRecognitionRun {
public:
    virtual ~SpeechRecognitionRun() = default;
    // One block of 16 kHz mono signed 16-bit samples (copied). Any one thread at a time.
    virtual SpeechFeedResult feed(std::span<const std::int16_t> samples) = 0;
    // No more input: the rest is recognised, the last final follows, then `end`.
    virtual void endInput() = 0;
    // Ends the run at once: no further result, then `end`. Harmless once over.
    virtual void cancel() = 0;
};

// On-device speech recognition for the voice input driver: which languages it serves, and runs
// over 16 kHz mono 16-bit audio. Called on the main thread, except `prepare`.
class SpeechRecognizing {
public:
    using Sink = std::function<void(const SpeechRecognitionEvent&)>;
    static constexpr double sampleRate = 16'000;

    virtual ~SpeechRecognizing() = default;

    // Whether recognition exists on this computer at all.
    virtual bool isAvailable() = 0;
    // The locale identifiers it serves, as BCP 47, sorted.
    virtual std::vector<std::string> supportedLocales() = 0;
    // The served locale that a requested identifier stands for, or none. The identifier is only
    // compared, never used as a path.
    virtual std::optional<std::string> supportedLocale(const std::string& equivalentTo) = 0;
    // Loads what recognising `locale` (one it serves) takes; slow, so it runs off the main thread,
    // never concurrently with itself. Throws when that fails.
    virtual void prepare(const std::string& locale) = 0;
    // Begins a run in the prepared locale, ending any earlier run first. The sink is called on any
    // thread.
    virtual std::shared_ptr<SpeechRecognitionRun> start(Sink sink) = 0;
};

}  // namespace korvel
