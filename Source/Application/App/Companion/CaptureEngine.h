#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "Companion/PcmBuffer.h"

namespace korvel {

// The microphone of one recording run: its format, a tap for its buffers, a hook for changes of
// its configuration, and prepare/start/stop. Made fresh for every run; one run uses it at a time.
class CaptureEngine {
public:
    // Receives each microphone buffer, on the engine's own thread.
    using Tap = std::function<void(const PcmBuffer& buffer)>;

    virtual ~CaptureEngine() = default;

    // The microphone's native format; none without an input device.
    virtual std::optional<PcmFormat> inputFormat() = 0;
    // Buffers of at most `bufferFrames` frames go to `tap` once started; replaces any earlier tap.
    virtual void installTap(std::uint32_t bufferFrames, Tap tap) = 0;
    // No buffer reaches the tap once this returns.
    virtual void removeTap() = 0;
    // Called, from any thread, whenever the input's configuration changes; none removes it.
    virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;
    virtual void prepare() = 0;
    // Starts capturing; throws when the microphone cannot start.
    virtual void start() = 0;
    // Ends capturing; harmless when not started.
    virtual void stop() = 0;
};

}  // namespace korvel
