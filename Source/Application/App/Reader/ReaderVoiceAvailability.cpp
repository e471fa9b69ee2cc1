/*
 * Passes voice-change notifications on to the main executor, and supplies a notifier that never
 * calls back.
 */
#include "Reader/ReaderVoiceAvailability.h"

namespace korvel {

namespace {

class SilentNotifier final : public ReaderVoiceAvailabilityNotifier {
public:
    // Drops the callback but still returns a token, so callers can hold and release it as usual.
    std::unique_ptr<Token> subscribe(std::function<void()>) override { return std::make_unique<Token>(); }
};

}  // namespace

std::shared_ptr<ReaderVoiceAvailabilityNotifier> ReaderVoiceAvailabilityNotifier::silent() {
    return std::make_shared<SilentNotifier>();
}

ReaderVoiceAvailabilityObservation::ReaderVoiceAvailabilityObservation(ReaderVoiceAvailabilityNotifier& notifier, Executor& main,
                                                                       std::function<void()> changed)
    : changed_(std::make_shared<std::function<void()>>(std::move(changed))) {
    // The queued calls hold this instead of `this`, so one that runs after the observation is gone
    // finds nothing to lock.
    std::weak_ptr<std::function<void()>> weak = changed_;
    token_ = notifier.subscribe([&main, weak] {
        main.post([weak] {
            if (const auto changed = weak.lock(); changed && *changed) (*changed)();
        });
    });
}

ReaderVoiceAvailabilityObservation::~ReaderVoiceAvailabilityObservation() {
    // The registration goes first, so no new call is queued while the callback goes.
    token_.reset();
    changed_.reset();
}

}  // namespace korvel
