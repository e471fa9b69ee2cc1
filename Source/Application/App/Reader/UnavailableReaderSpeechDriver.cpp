/*
 * Ends each utterance unsuccessfully from within `speak`, when there is a delegate to tell.
 */
#include "Reader/UnavailableReaderSpeechDriver.h"

namespace korvel {

void UnavailableReaderSpeechDriver::speak(const ReaderSpeechRequest& request) {
    if (const auto delegate = this->delegate()) delegate->readerSpeechDriverDidFinish(*this, request.utteranceID, false);
}

}  // namespace korvel
