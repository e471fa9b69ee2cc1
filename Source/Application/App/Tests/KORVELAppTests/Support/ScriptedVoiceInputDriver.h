#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "Companion/CompanionVoiceInputDriving.h"
#include "KORVELPlatform/Async/OneShot.h"

namespace korvel::test {

// A recognition driver a test plays: `supportedLocaleIdentifiers`, `start` and `finish` return at
// once, or, when the test holds them, once it releases them (with an error when it says so). The event handler of the
// last start is kept for the test to report through. Every call is counted.
class ScriptedVoiceInputDriver final : public CompanionVoiceInputDriving {
public:
    std::vector<std::string> locales = {"en-US"};
    bool holdLocales = false;
    bool holdStart = false;
    bool holdFinish = false;
    std::exception_ptr startError;
    std::exception_ptr finishError;

    int localeQueries = 0;
    int starts = 0;
    int finishes = 0;
    int cancels = 0;
    std::string lastLocale;
    Events events;

    // Lets a held language query answer with `locales`.
    void releaseLocales() { localesGate_.succeed(true); }
    // Lets a held start or finish return (with the error set for it, if any).
    void releaseStart() { startGate_.succeed(true); }
    void releaseFinish() { finishGate_.succeed(true); }
    // Reports through the last start's handler.
    void send(CompanionVoiceInputEvent event) const { events(std::move(event)); }

    Task<std::vector<std::string>> supportedLocaleIdentifiers() override {
        ++localeQueries;
        if (holdLocales) {
            localesGate_ = OneShot<bool>();
            const OneShot<bool> gate = localesGate_;
            (void)co_await gate;
        }
        co_return locales;
    }

    Task<void> start(std::string localeIdentifier, Events handler) override {
        ++starts;
        lastLocale = std::move(localeIdentifier);
        events = std::move(handler);
        if (holdStart) {
            startGate_ = OneShot<bool>();
            const OneShot<bool> gate = startGate_;
            (void)co_await gate;
        }
        if (startError) std::rethrow_exception(startError);
    }

    Task<void> finish() override {
        ++finishes;
        if (holdFinish) {
            finishGate_ = OneShot<bool>();
            const OneShot<bool> gate = finishGate_;
            (void)co_await gate;
        }
        if (finishError) std::rethrow_exception(finishError);
    }

    void cancel() override { ++cancels; }

private:
    OneShot<bool> localesGate_;
    OneShot<bool> startGate_;
    OneShot<bool> finishGate_;
};

}  // namespace korvel::test
