#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Reader/ReaderService.h"
#include "Support/RecordingUserDefaults.h"
#include "Support/ScriptedReaderSpeechDriver.h"

namespace korvel::test {

// A voice-availability notifier a test fires by hand, from any thread.
class ManualVoiceAvailabilityNotifier final : public ReaderVoiceAvailabilityNotifier {
public:
    std::unique_ptr<Token> subscribe(std::function<void()> changed) override {
        const std::lock_guard lock(state_->mutex);
        const int id = state_->nextID++;
        state_->callbacks.emplace(id, std::move(changed));
        return std::make_unique<Registration>(state_, id);
    }

    void notify() {
        std::vector<std::function<void()>> callbacks;
        {
            const std::lock_guard lock(state_->mutex);
            for (const auto& [id, callback] : state_->callbacks) callbacks.push_back(callback);
        }
        for (const auto& callback : callbacks) callback();
    }

    std::size_t subscribers() const {
        const std::lock_guard lock(state_->mutex);
        return state_->callbacks.size();
    }

private:
    struct State {
        mutable std::mutex mutex;
        int nextID = 1;
        std::map<int, std::function<void()>> callbacks;
    };
    class Registration final : public Token {
    public:
        Registration(std::shared_ptr<State> state, int id) : state_(std::move(state)), id_(id) {}
        ~Registration() override {
            const std::lock_guard lock(state_->mutex);
            state_->callbacks.erase(id_);
        }

    private:
        std::shared_ptr<State> state_;
        int id_;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

namespace readervoices {
inline const ReaderVoice zoe{"voice.zoe", "Zoe", "en-US", ReaderVoiceQuality::standard};
inline const ReaderVoice thomas{"voice.thomas", "Thomas", "fr-FR", ReaderVoiceQuality::premium};
inline const ReaderVoice karen{"voice.karen", "Karen", "en-AU", ReaderVoiceQuality::standard};
}  // namespace readervoices

// A Reader on a test main executor over the scripted driver (Zoe, Thomas and Karen installed),
// recording user defaults in a temporary file and a notifier fired by hand. `make` builds the
// Reader inside a job of the executor; `onMain` runs a step as one.
class ReaderServiceTest : public ::testing::Test {
protected:
    TestExecutor executor;
    TemporaryFolder folder;
    std::shared_ptr<RecordingUserDefaults> defaults = std::make_shared<RecordingUserDefaults>(folder / "defaults.json");
    std::shared_ptr<ScriptedReaderSpeechDriver> driver = std::make_shared<ScriptedReaderSpeechDriver>();
    std::shared_ptr<ManualVoiceAvailabilityNotifier> notifier = std::make_shared<ManualVoiceAvailabilityNotifier>();
    std::unique_ptr<ReaderService> reader;

    ReaderServiceTest() {
        driver->installedVoices = {readervoices::zoe, readervoices::thomas, readervoices::karen};
    }
    ~ReaderServiceTest() override {
        onMain([&] { reader.reset(); });
    }

    template <class F>
    void onMain(F step) {
        executor.post([&] { step(); });
        executor.runUntilIdle();
    }

    void make() {
        onMain([&] {
            reader.reset();
            // No voice names New Zealand, so the recommendation is the first English voice: Karen.
            reader = std::make_unique<ReaderService>(executor, ReaderService::Dependencies{driver, defaults, "en_NZ", notifier});
        });
    }

    // A fresh Reader over the same file, as after a restart.
    void restart() {
        onMain([&] { reader.reset(); });
        defaults = std::make_shared<RecordingUserDefaults>(folder / "defaults.json");
        make();
    }

    // How often the driver was asked for its voices.
    int voiceReads() const {
        int reads = 0;
        for (const std::string& call : driver->calls) reads += call == "voices" ? 1 : 0;
        return reads;
    }
};

}  // namespace korvel::test
