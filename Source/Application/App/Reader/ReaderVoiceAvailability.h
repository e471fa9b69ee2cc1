#pragma once

#include <functional>
#include <memory>

#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

// Tells when the installed speech voices may have changed (a voice installed or removed). The
// speech driver's platform side provides one; callbacks may come from any thread.
class ReaderVoiceAvailabilityNotifier {
public:
    // One registration; releasing it removes it, and no callback starts after that.
    class Token {
    public:
        virtual ~Token() = default;
    };

    virtual ~ReaderVoiceAvailabilityNotifier() = default;

    [[nodiscard]] virtual std::unique_ptr<Token> subscribe(std::function<void()> changed) = 0;

    // A notifier that never tells anything: for a driver whose voices never change.
    static std::shared_ptr<ReaderVoiceAvailabilityNotifier> silent();
};

// The Reader's registration with a notifier: each notification, from whatever thread, becomes one
// call of `changed` on the main executor. Releasing the observation removes the registration, and
// calls already queued then do nothing. Make and release it on the main executor.
class ReaderVoiceAvailabilityObservation final {
public:
    ReaderVoiceAvailabilityObservation(ReaderVoiceAvailabilityNotifier& notifier, Executor& main, std::function<void()> changed);
    ~ReaderVoiceAvailabilityObservation();
    ReaderVoiceAvailabilityObservation(const ReaderVoiceAvailabilityObservation&) = delete;
    ReaderVoiceAvailabilityObservation& operator=(const ReaderVoiceAvailabilityObservation&) = delete;

private:
    // Shared with the queued calls, which hold it weakly.
    std::shared_ptr<std::function<void()>> changed_;
    std::unique_ptr<ReaderVoiceAvailabilityNotifier::Token> token_;
};

}  // namespace korvel
