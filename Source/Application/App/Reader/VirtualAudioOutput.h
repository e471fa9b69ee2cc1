#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KORVELPlatform/Async/Executor.h"
#include "Reader/ReaderAudioOutput.h"

namespace korvel {

// An audio output without a sound device: it plays on the executor's clock (a test's virtual
// clock, or real time) at a chosen speed, in 10 ms periods, and keeps every frame written. It can
// be told to refuse suspending or resuming, or to fail. Bound to its executor, which must outlive
// it.
class VirtualAudioOutput final : public ReaderAudioOutput {
public:
    static constexpr Executor::Clock::duration period = std::chrono::milliseconds(10);

    explicit VirtualAudioOutput(Executor& executor, double speed = 1.0);
    ~VirtualAudioOutput() override;

    void setEvents(Events events) override { events_ = std::move(events); }
    void write(std::span<const std::int16_t> frames) override;
    std::uint64_t position() const override { return position_; }
    bool suspend() override;
    bool resume() override;
    bool isSuspended() const override { return suspended_; }
    void reset() override;

    // Every frame written since construction, resets included.
    const std::vector<std::int16_t>& recorded() const { return recorded_; }
    // Frames written since the last reset and not yet played.
    std::uint64_t buffered() const { return written_ - position_; }
    // When each write arrived, on the executor's clock, and how many frames were queued then.
    struct Write {
        Executor::TimePoint time;
        std::uint64_t framesBefore = 0;
        std::size_t frames = 0;
    };
    const std::vector<Write>& writes() const { return writes_; }

    bool refusesSuspend = false;
    bool refusesResume = false;
    // Fails now: playing stops and `failed` is told on the executor.
    void fail(const std::string& reason);

private:
    void schedule();
    void tick();

    Executor& executor_;
    double framesPerSecond_;
    Events events_;
    std::vector<std::int16_t> recorded_;
    std::vector<Write> writes_;
    std::uint64_t written_ = 0;
    std::uint64_t position_ = 0;
    double fraction_ = 0;
    bool suspended_ = false;
    bool failed_ = false;
    TimerHandle timer_;
    Executor::TimePoint lastTick_{};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvel
