#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace korvel {

// Where the native speech driver plays its audio: one stream of 22,050 Hz mono signed 16-bit
// frames, appended block by block, with a play position the driver follows to time its events.
// Main thread only; the events arrive on the main thread too.
class ReaderAudioOutput {
public:
    static constexpr int sampleRate = 22050;

    struct Events {
        // The position moved (at most every output period, about 10 ms, while frames play).
        std::function<void()> progressed;
        // The output cannot play; nothing more will play until `reset`.
        std::function<void(const std::string& reason)> failed;
    };

    virtual ~ReaderAudioOutput() = default;

    virtual void setEvents(Events events) = 0;
    // Queues frames after those already written; they play unless the output is suspended.
    virtual void write(std::span<const std::int16_t> frames) = 0;
    // Frames played since the last reset.
    virtual std::uint64_t position() const = 0;
    // Holds the position at once; false when the output refused.
    virtual bool suspend() = 0;
    // Plays on from where it was held; false when the output refused.
    virtual bool resume() = 0;
    virtual bool isSuspended() const = 0;
    // Drops every queued frame: position 0, playing (not suspended), no failure pending.
    virtual void reset() = 0;
};

}  // namespace korvel
