#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Companion/CaptureChangeHandlerSlot.h"
#include "Companion/CaptureEngine.h"

namespace korvel {

// A WAV file's audio, as a capture engine reads it.
struct WavAudio {
    PcmFormat format;  // interleaved
    std::vector<std::uint8_t> samples;  // whole frames, in the file's own sample format
    std::uint32_t frameCount = 0;
};

// Reads a RIFF WAVE file: integer 8, 16 or 32 bits, float 32 or 64 bits, plain or
// WAVE_FORMAT_EXTENSIBLE, 1 to 8 channels. Throws `CompanionVoiceInputError(audioUnavailable)`
// for anything else, and for a chunk whose size runs past the file's end.
WavAudio readWavAudio(const std::filesystem::path& file);

// A microphone that plays a WAV file: after `start` its own thread hands the tap blocks of the
// tap's size, one block's duration apart divided by `speed` (0: no pause), until the file ends
// or `stop`. Tests and tools use it in place of a real input device.
class FileCaptureEngine final : public CaptureEngine {
public:
    struct Options {
        double speed = 1.0;
    };

    explicit FileCaptureEngine(std::filesystem::path file) : FileCaptureEngine(std::move(file), Options{}) {}
    FileCaptureEngine(std::filesystem::path file, Options options);
    ~FileCaptureEngine() override;

    // The file's format; none when it cannot be read.
    std::optional<PcmFormat> inputFormat() override;
    void installTap(std::uint32_t bufferFrames, Tap tap) override;
    void removeTap() override;
    void setConfigurationChangeHandler(std::function<void()> handler) override;
    void prepare() override {}
    // Reads the file (throwing as `readWavAudio` does) and starts playing it.
    void start() override;
    void stop() override;

    // The next `start` throws `failure` instead of playing.
    void failNextStart(std::exception_ptr failure);
    // Calls the change handler as a changed input device would.
    void simulateConfigurationChange();
    // Returns once the whole file went to the tap, or playing stopped.
    void waitUntilPlayed();

private:
    void play(WavAudio audio);

    std::filesystem::path file_;
    Options options_;
    std::mutex lock_;
    std::mutex tapLock_;  // held while the tap runs, so removeTap waits for it
    std::condition_variable changed_;
    Tap tap_;
    std::uint32_t bufferFrames_ = 4'096;
    CaptureChangeHandlerSlot changes_;
    std::exception_ptr startFailure_;
    bool stopping_ = false;
    bool playing_ = false;
    std::thread thread_;
};

}  // namespace korvel
