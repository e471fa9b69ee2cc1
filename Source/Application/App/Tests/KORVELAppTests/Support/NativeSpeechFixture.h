#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KORVELPlatform/Async/TestExecutor.h"
#include "Reader/NativeReaderSpeechDriver.h"
#include "Reader/VirtualAudioOutput.h"

namespace korvel::test {

// Writes down every delegate call of a speech driver with the output's play position at the time:
// "started", "word Hello", "phoneme h", "paused", "resumed", "finish true".
class RecordingSpeechDelegate final : public ReaderSpeechDriverDelegate {
public:
    struct Call {
        UUID utteranceID;
        std::string what;
        std::uint64_t position = 0;
    };

    explicit RecordingSpeechDelegate(const ReaderAudioOutput& output) : output_(output) {}

    std::vector<Call> calls;
    std::function<void(const Call&)> onCall;

    void readerSpeechDriver(ReaderSpeechDriving&, const UUID& id, const ReaderSpeechDriverEvent& event) override {
        static constexpr const char* names[] = {"word", "phoneme", "started", "paused", "resumed"};
        std::string what = names[static_cast<int>(event.kind)];
        if (!event.text.empty()) what += " " + event.text;
        record(Call{id, std::move(what), output_.position()});
    }
    void readerSpeechDriverDidFinish(ReaderSpeechDriving&, const UUID& id, bool successfully) override {
        record(Call{id, successfully ? "finish true" : "finish false", output_.position()});
    }

    std::vector<std::string> whats(const std::optional<UUID>& of = std::nullopt) const {
        std::vector<std::string> result;
        for (const Call& call : calls) {
            if (!of || call.utteranceID == *of) result.push_back(call.what);
        }
        return result;
    }
    std::size_t finishes() const {
        std::size_t count = 0;
        for (const Call& call : calls) count += call.what.starts_with("finish") ? 1 : 0;
        return count;
    }

private:
    void record(Call call) {
        calls.push_back(call);
        if (onCall) onCall(calls.back());
    }
    const ReaderAudioOutput& output_;
};

// The native driver over the real espeak-ng, playing into a virtual output on a test executor's
// clock. The synthesiser runs on its own thread; `settle` waits for it and runs what it posted.
class NativeSpeechTest : public ::testing::Test {
protected:
    TestExecutor executor;
    std::mutex voicesMutex;
    std::vector<std::string> voicesHandedToEspeak;
    std::shared_ptr<speech::EspeakSynthesizer> synthesizer;
    std::shared_ptr<VirtualAudioOutput> output = std::make_shared<VirtualAudioOutput>(executor);
    std::shared_ptr<NativeReaderSpeechDriver> driver;
    std::shared_ptr<RecordingSpeechDelegate> delegate = std::make_shared<RecordingSpeechDelegate>(*output);

    // Starts espeak and the driver; a test that changes espeak's environment first calls it itself.
    void startSpeech() {
        speech::EspeakSynthesizer::Options options;
        options.voiceSelected = [this](const std::string& voice) {
            const std::lock_guard lock(voicesMutex);
            voicesHandedToEspeak.push_back(voice);
        };
        synthesizer = std::make_shared<speech::EspeakSynthesizer>(std::move(options));
        synthesizer->waitUntilReady();
        onMain([&] {
            driver = std::make_shared<NativeReaderSpeechDriver>(executor, synthesizer, output);
            driver->setDelegate(delegate);
        });
    }

    ~NativeSpeechTest() override {
        onMain([&] { driver.reset(); });
    }

    template <class F>
    void onMain(F step) {
        executor.post([&] { step(); });
        executor.runUntilIdle();
    }

    // Lets the synthesiser finish what it was given and delivers its output to the driver.
    void settle() {
        for (int round = 0; round < 3; ++round) {
            if (synthesizer) synthesizer->waitUntilIdle();
            executor.runUntilIdle();
        }
    }

    // Plays `duration` of virtual time, synthesis kept ahead of the output.
    void play(Executor::Clock::duration duration) {
        const auto step = std::chrono::milliseconds(10);
        for (Executor::Clock::duration played{}; played < duration; played += step) {
            settle();
            executor.advance(step);
        }
        settle();
    }

    // Plays until the delegate has heard `count` finishes, at most a minute of virtual time.
    bool playUntilFinishes(std::size_t count) {
        for (int i = 0; i < 6000 && delegate->finishes() < count; ++i) play(std::chrono::milliseconds(10));
        return delegate->finishes() >= count;
    }

    ReaderSpeechRequest request(std::string text, float rate = 0.5F) {
        ReaderSpeechRequest request;
        request.utteranceID = UUID::random();
        request.text = std::move(text);
        request.rate = rate;
        return request;
    }

    void speak(const ReaderSpeechRequest& request) {
        onMain([&] { driver->speak(request); });
    }
};

}  // namespace korvel::test
