#pragma once

#include "KORVELCore/Foundation/UUID.h"
#include "Reader/ReaderSpeechDriverEvent.h"

namespace korvel {

class ReaderSpeechDriving;

// What a speech driver reports back, on the main thread. Both calls name the calling driver first
// so that a delegate can ignore a driver that is not its own.
class ReaderSpeechDriverDelegate {
public:
    virtual ~ReaderSpeechDriverDelegate() = default;

    virtual void readerSpeechDriver(ReaderSpeechDriving& driver, const UUID& utteranceID,
                                    const ReaderSpeechDriverEvent& event) = 0;
    // `successfully` is true when the utterance was spoken to its end, false when it was cancelled
    // or cannot be spoken.
    virtual void readerSpeechDriverDidFinish(ReaderSpeechDriving& driver, const UUID& utteranceID,
                                             bool successfully) = 0;
};

}  // namespace korvel
