/*
 * Adapts espeak's voice-change subscription to the Reader's token interface: subscribe hands the
 * callback to the synthesizer and wraps the subscription it gets back in a Registration, which
 * owns it until the token is destroyed.
 */
#include "Reader/EspeakVoiceAvailabilityNotifier.h"

namespace korvel {
namespace {

class Registration final : public ReaderVoiceAvailabilityNotifier::Token {
public:
    explicit Registration(std::unique_ptr<speech::EspeakSynthesizer::Subscription> subscription)
        : subscription_(std::move(subscription)) {}

private:
    std::unique_ptr<speech::EspeakSynthesizer::Subscription> subscription_;
};

}  // namespace

std::unique_ptr<ReaderVoiceAvailabilityNotifier::Token> EspeakVoiceAvailabilityNotifier::subscribe(std::function<void()> changed) {
    return std::make_unique<Registration>(synthesizer_->subscribeToVoiceChanges(std::move(changed)));
}

}  // namespace korvel
