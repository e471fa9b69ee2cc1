#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "Reader/ReaderSpeechDriverDelegate.h"
#include "Reader/ReaderSpeechRequest.h"
#include "Reader/ReaderVoice.h"

namespace korvel {

// Turns speech requests into audio and reports, utterance by utterance, what the audio does. Main
// thread only; delegate calls arrive on the main thread too.
//
// What every driver promises its delegate:
// 1. Every call names the `utteranceID` of a request given to `speak` that has not finished yet.
// 2. `started` comes before any `word`, `phoneme`, `paused` or `resumed` of the same utterance.
// 3. `readerSpeechDriverDidFinish` comes exactly once per utterance, unless `stop` came first, and
//    nothing about the utterance follows it. An utterance the driver gives up on its own is
//    reported this way with `successfully` false.
// 4. Utterances are spoken in the order they were given to `speak`.
// 5. After `stop`, no call arrives about an utterance given before it.
class ReaderSpeechDriving {
public:
    virtual ~ReaderSpeechDriving() = default;

    // Held weakly; none by default. The Reader sets itself once, when it is built.
    std::shared_ptr<ReaderSpeechDriverDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<ReaderSpeechDriverDelegate> delegate) { delegate_ = std::move(delegate); }

    // The voices the synthesiser can use now.
    virtual std::vector<ReaderVoice> voices() const = 0;
    // True while speech is in progress, a paused utterance included.
    virtual bool isSpeaking() const = 0;

    // Queues the utterance and returns at once. A driver may report the utterance finished
    // (unsuccessfully) before this returns: callers must expect that re-entrant call.
    virtual void speak(const ReaderSpeechRequest& request) = 0;

    // Pauses at once, not at a word boundary. True when speech is now paused, or when nothing has
    // started yet and the pause will hold the next utterance as it starts. False when there is no
    // utterance at all or the synthesiser refused; no pause is kept pending then.
    virtual bool pause() = 0;
    // True when speech continues, or when nothing was paused; either way a pending pause is
    // dropped. False when the synthesiser refused, and the pause stays.
    virtual bool resume() = 0;
    // Ends all speech at once and forgets every utterance given so far.
    virtual void stop() = 0;

private:
    std::weak_ptr<ReaderSpeechDriverDelegate> delegate_;
};

}  // namespace korvel
