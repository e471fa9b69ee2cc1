/*
 * Builds the Reader's parts from the bottom up: one synthesizer, shared by the speech driver and
 * the voice notifier, then the service that takes both with the settings and locale.
 */
#include "Audio/SpeakingReader.h"

#include <unicode/locid.h>

#include "Audio/QtReaderAudioOutput.h"
#include "Reader/EspeakVoiceAvailabilityNotifier.h"
#include "Reader/NativeReaderSpeechDriver.h"

namespace korvel {

std::shared_ptr<ReaderService> makeSpeakingReader(Executor& mainExecutor, std::shared_ptr<UserDefaults> userDefaults) {
    auto synthesizer = std::make_shared<speech::EspeakSynthesizer>();
    // Blocks the calling thread, so nothing below is built on a synthesizer that is still
    // starting.
    synthesizer->waitUntilReady();
    ReaderService::Dependencies dependencies;
    dependencies.driver = std::make_shared<NativeReaderSpeechDriver>(mainExecutor, synthesizer, std::make_shared<QtReaderAudioOutput>());
    dependencies.userDefaults = std::move(userDefaults);
    dependencies.localeIdentifier = icu::Locale::getDefault().getName();
    dependencies.voiceAvailability = std::make_shared<EspeakVoiceAvailabilityNotifier>(synthesizer);
    return std::make_shared<ReaderService>(mainExecutor, std::move(dependencies));
}

}  // namespace korvel
