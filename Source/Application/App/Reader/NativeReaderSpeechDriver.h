#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KORVELPlatform/Async/Executor.h"
#include "KORVELSpeech/EspeakSynthesizer.h"
#include "Reader/ReaderAudioOutput.h"
#include "Reader/ReaderSpeechDriving.h"

namespace korvel {

// The Reader's speech driver over espeak-ng: each request is synthesised on the synthesiser's
// thread and played through the audio output, and its events are told when the output's play
// position reaches them. `started` when an utterance becomes the one the output plays (also while
// it is suspended), words and phonemes at their audio, the finish once its last frame played (or
// unsuccessfully when synthesis or the output fails). Pausing and resuming act on the output, at
// once. Main thread only, on `main`.
class NativeReaderSpeechDriver final : public ReaderSpeechDriving {
public:
    static constexpr std::size_t maximumWordLength = 128;     // code points
    static constexpr std::size_t maximumPhonemeLength = 32;   // code points

    NativeReaderSpeechDriver(Executor& main, std::shared_ptr<speech::EspeakSynthesizer> synthesizer,
                             std::shared_ptr<ReaderAudioOutput> output);
    ~NativeReaderSpeechDriver() override;

    // The synthesiser's voices as last read, in its order, all of standard quality.
    std::vector<ReaderVoice> voices() const override;
    bool isSpeaking() const override { return !utterances_.empty(); }
    void speak(const ReaderSpeechRequest& request) override;
    bool pause() override;
    bool resume() override;
    void stop() override;

private:
    struct PendingEvent {
        std::uint64_t frame = 0;
        ReaderSpeechDriverEvent event;
    };
    struct Utterance {
        UUID id;
        std::u32string text;
        std::optional<std::uint64_t> startFrame;  // known with its first block or its end
        std::uint64_t endFrame = 0;
        bool synthesized = false;
        bool failed = false;
        bool started = false;
        bool pausedEventSent = false;
        std::deque<PendingEvent> events;
        // Where the last word told ends in `text` (code points); the next word starts there or later.
        std::size_t toldWordsEnd = 0;
    };

    void receive(std::uint64_t generation, const UUID& id, speech::EspeakOutput output);
    void addMarks(Utterance& utterance, const std::vector<speech::EspeakMark>& marks);
    // Tells everything the play position has reached, head utterance first.
    void advance();
    void outputFailed();
    // Removes the head utterance and tells its finish. False when the delegate stopped the driver
    // meanwhile (the caller must then leave at once).
    bool finishHead(bool successfully);
    bool send(const UUID& id, const ReaderSpeechDriverEvent& event);
    void postEvent(const UUID& id, ReaderSpeechDriverEvent event);

    Executor& main_;
    std::shared_ptr<speech::EspeakSynthesizer> synthesizer_;
    std::shared_ptr<ReaderAudioOutput> output_;
    std::deque<Utterance> utterances_;
    std::uint64_t appendedFrames_ = 0;
    std::uint64_t generation_ = 0;
    bool pauseRequested_ = false;
    bool advancing_ = false;
    std::shared_ptr<NativeReaderSpeechDriver*> self_;
};

}  // namespace korvel
