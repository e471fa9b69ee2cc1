#pragma once

#include <memory>

#include "KORVELSpeech/EspeakSynthesizer.h"
#include "Reader/ReaderVoiceAvailability.h"

namespace korvel {

// Tells the Reader when espeak read its voices again (a voice file added or removed under its
// data folder); callbacks come from the synthesis thread.
class EspeakVoiceAvailabilityNotifier final : public ReaderVoiceAvailabilityNotifier {
public:
    explicit EspeakVoiceAvailabilityNotifier(std::shared_ptr<speech::EspeakSynthesizer> synthesizer)
        : synthesizer_(std::move(synthesizer)) {}

    std::unique_ptr<Token> subscribe(std::function<void()> changed) override;

private:
    std::shared_ptr<speech::EspeakSynthesizer> synthesizer_;
};

}  // namespace korvel
