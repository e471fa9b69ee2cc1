#pragma once

#include <cstdint>
#include <deque>
#include <span>

namespace korvel {

// The frames written for the audio sink and not yet handed to it, and how many were handed over
// since the last clear. Main thread only.
class ReaderAudioBuffer final {
public:
    void append(std::span<const std::int16_t> frames) { frames_.insert(frames_.end(), frames.begin(), frames.end()); }
    void clear() {
        frames_.clear();
        framesTaken_ = 0;
    }
    std::size_t size() const { return frames_.size(); }
    const std::deque<std::int16_t>& frames() const { return frames_; }
    // Drops the first `count` frames, which the sink took.
    void taken(std::size_t count) {
        frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(count));
        framesTaken_ += count;
    }
    std::uint64_t framesTaken() const { return framesTaken_; }

private:
    std::deque<std::int16_t> frames_;
    std::uint64_t framesTaken_ = 0;
};

}  // namespace korvel
