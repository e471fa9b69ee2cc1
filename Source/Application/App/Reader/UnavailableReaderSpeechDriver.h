#pragma once

#include "Reader/ReaderSpeechDriving.h"

namespace korvel {

// The driver of a computer without a speech synthesiser: no voices, and every utterance fails at
// once, inside `speak`. Main thread only.
class UnavailableReaderSpeechDriver final : public ReaderSpeechDriving {
public:
    std::vector<ReaderVoice> voices() const override { return {}; }
    bool isSpeaking() const override { return false; }
    void speak(const ReaderSpeechRequest& request) override;
    bool pause() override { return false; }
    bool resume() override { return true; }
    void stop() override {}
};

}  // namespace korvel
