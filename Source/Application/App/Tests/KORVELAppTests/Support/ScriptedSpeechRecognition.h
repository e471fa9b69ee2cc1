#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Companion/CaptureEngine.h"
#include "Companion/MicrophoneAuthorization.h"
#include "Companion/SpeechAssetInventory.h"
#include "Companion/SpeechRecognizing.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel::test {

// A recogniser whose results the test sends. Each run records the samples fed to it; `endInput`
// sends the finals queued with `finalsAtEnd`, then `end`; `cancel` sends `end` at once. Feeding
// a run that is over, or a queue of `capacity` blocks nobody takes, is refused as a real
// recogniser would.
class ScriptedSpeechRecognizer final : public SpeechRecognizing {
public:
    struct Run final : SpeechRecognitionRun {
        ScriptedSpeechRecognizer* owner = nullptr;
        Sink sink;
        std::mutex lock;
        std::size_t fedBlocks = 0;
        std::size_t fedSamples = 0;
        bool over = false;
        bool cancelled = false;
        bool inputEnded = false;

        SpeechFeedResult feed(std::span<const std::int16_t> samples) override {
            std::lock_guard guard(lock);
            if (over) return SpeechFeedResult::terminated;
            if (owner->capacity && fedBlocks >= *owner->capacity) return SpeechFeedResult::dropped;
            ++fedBlocks;
            fedSamples += samples.size();
            return SpeechFeedResult::enqueued;
        }
        void endInput() override {
            inputEnded = true;
            for (const std::string& text : owner->finalsAtEnd) send({SpeechRecognitionEvent::Kind::final, text});
            send({SpeechRecognitionEvent::Kind::end, ""});
        }
        void cancel() override {
            cancelled = true;
            send({SpeechRecognitionEvent::Kind::end, ""});
        }
        // A result, as the recogniser's thread would send it; nothing once the run is over.
        void send(const SpeechRecognitionEvent& event) {
            {
                std::lock_guard guard(lock);
                if (over) return;
                if (event.kind == SpeechRecognitionEvent::Kind::end || event.kind == SpeechRecognitionEvent::Kind::failed) over = true;
            }
            sink(event);
        }
        std::size_t samples() {
            std::lock_guard guard(lock);
            return fedSamples;
        }
    };

    bool available = true;
    std::vector<std::string> locales{"en-US"};
    std::vector<std::string> finalsAtEnd;
    std::optional<std::size_t> capacity;  // none: the queue never fills
    std::vector<std::string> prepared;
    std::vector<std::shared_ptr<Run>> runs;

    bool isAvailable() override { return available; }
    std::vector<std::string> supportedLocales() override { return locales; }
    std::optional<std::string> supportedLocale(const std::string& equivalentTo) override {
        for (const std::string& locale : locales)
            if (locale == equivalentTo) return locale;
        return std::nullopt;
    }
    void prepare(const std::string& locale) override { prepared.push_back(locale); }
    std::shared_ptr<SpeechRecognitionRun> start(Sink sink) override {
        if (!runs.empty()) runs.back()->cancel();
        auto run = std::make_shared<Run>();
        run->owner = this;
        run->sink = std::move(sink);
        runs.push_back(run);
        return run;
    }
};

// A microphone the test plays: it records what the driver did to it and hands the tap whatever
// buffers the test delivers.
class ScriptedCaptureEngine final : public CaptureEngine {
public:
    std::optional<PcmFormat> format = PcmFormat{48'000, 1, PcmSampleFormat::float32, true};
    std::exception_ptr startFailure;
    bool tapInstalled = false;
    bool started = false;
    bool changeHandlerCalledOnStart = false;  // as an engine whose own start changes its configuration
    int tapsRemoved = 0;
    std::function<void()> changeHandler;

    std::optional<PcmFormat> inputFormat() override { return format; }
    void installTap(std::uint32_t, Tap tap) override {
        std::lock_guard guard(lock_);
        tap_ = std::move(tap);
        tapInstalled = true;
    }
    void removeTap() override {
        std::lock_guard guard(lock_);
        tap_ = nullptr;
        tapInstalled = false;
        ++tapsRemoved;
    }
    void setConfigurationChangeHandler(std::function<void()> handler) override { changeHandler = std::move(handler); }
    void prepare() override {}
    void start() override {
        if (startFailure) std::rethrow_exception(startFailure);
        started = true;
        if (changeHandlerCalledOnStart) simulateChange();
    }
    void stop() override { started = false; }

    // Hands the tap one buffer of `frames` frames of `value` in the engine's format (float32 mono).
    void deliver(std::uint32_t frames, float value = 0.25f) {
        std::shared_ptr<PcmBuffer> buffer = PcmBuffer::make(*format, frames);
        buffer->setFrameLength(frames);
        auto* samples = reinterpret_cast<float*>(buffer->planes()[0].data);
        for (std::uint32_t i = 0; i < frames * format->channelCount; ++i) samples[i] = value;
        std::lock_guard guard(lock_);
        if (tap_) tap_(*buffer);
    }
    void simulateChange() {
        if (changeHandler) changeHandler();
    }

private:
    std::mutex lock_;
    Tap tap_;
};

// A permission the test answers.
class ScriptedMicrophoneAuthorization final : public MicrophoneAuthorization {
public:
    Status current = Status::authorized;
    OneShot<bool> answer;
    int requests = 0;

    Status status() override { return current; }
    Task<bool> requestAccess() override {
        ++requests;
        const OneShot<bool> pending = answer;
        co_return co_await pending;
    }
};

// A language-asset download whose progress the test sets; it ends when the test says so, or with
// `CancellationError` once its progress is cancelled.
class ScriptedAssetRequest final : public SpeechAssetInstallationRequest {
public:
    double fraction = 0;
    bool progressCancelled = false;
    OneShot<bool> installed;

    double fractionCompleted() override { return fraction; }
    void cancelProgress() override {
        progressCancelled = true;
        installed.fail(CancellationError());
    }
    Task<void> downloadAndInstall() override {
        const OneShot<bool> done = installed;
        co_await done;
    }
};

class ScriptedAssetInventory final : public SpeechAssetInventory {
public:
    std::shared_ptr<ScriptedAssetRequest> request;  // none: installed
    std::vector<std::string> asked;

    Task<std::shared_ptr<SpeechAssetInstallationRequest>> installationRequest(std::string locale) override {
        asked.push_back(locale);
        co_return request;
    }
};

}  // namespace korvel::test
