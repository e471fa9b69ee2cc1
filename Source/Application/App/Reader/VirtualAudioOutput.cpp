/*
 * Simulates playback by moving a position forward as the executor's clock advances. `write` and
 * `resume` arm a one-shot timer through `schedule`; when it fires it runs `tick`, reports progress
 * and arms itself again until the position reaches the frames written. Posted callbacks hold a
 * weak pointer to `alive_` and do nothing once the object is gone.
 */
#include "Reader/VirtualAudioOutput.h"

#include <algorithm>
#include <cmath>

namespace korvel {

// The lower bound on speed keeps the frame rate above zero even for a zero or negative speed.
VirtualAudioOutput::VirtualAudioOutput(Executor& executor, double speed)
    : executor_(executor), framesPerSecond_(sampleRate * std::max(speed, 1e-6)) {}

VirtualAudioOutput::~VirtualAudioOutput() {
    *alive_ = false;
    timer_.cancel();
}

void VirtualAudioOutput::write(std::span<const std::int16_t> frames) {
    writes_.push_back(Write{executor_.now(), written_, frames.size()});
    recorded_.insert(recorded_.end(), frames.begin(), frames.end());
    // After a failure, frames are still logged and recorded but no longer queued for playing,
    // until `reset`.
    if (failed_) return;
    written_ += frames.size();
    schedule();
}

bool VirtualAudioOutput::suspend() {
    if (refusesSuspend) return false;
    if (!suspended_) tick();  // the frames of the running period count as played
    suspended_ = true;
    timer_.cancel();
    timer_ = {};
    return true;
}

bool VirtualAudioOutput::resume() {
    if (refusesResume) return false;
    suspended_ = false;
    schedule();
    return true;
}

void VirtualAudioOutput::reset() {
    timer_.cancel();
    timer_ = {};
    written_ = 0;
    position_ = 0;
    fraction_ = 0;
    suspended_ = false;
    failed_ = false;
}

void VirtualAudioOutput::fail(const std::string& reason) {
    failed_ = true;
    timer_.cancel();
    timer_ = {};
    executor_.post([alive = std::weak_ptr<bool>(alive_), this, reason] {
        if (alive.lock() && events_.failed) events_.failed(reason);
    });
}

void VirtualAudioOutput::schedule() {
    // Leaving a pending timer alone keeps `lastTick_` at the start of its period, so a write in
    // mid-period loses no elapsed time.
    if (suspended_ || failed_ || timer_.isPending() || position_ >= written_) return;
    lastTick_ = executor_.now();
    timer_ = executor_.postAfter(period, [alive = std::weak_ptr<bool>(alive_), this] {
        if (!alive.lock()) return;
        timer_ = {};
        tick();
        if (events_.progressed) events_.progressed();
        schedule();
    });
}

void VirtualAudioOutput::tick() {
    if (suspended_ || failed_) return;
    const Executor::TimePoint now = executor_.now();
    const double seconds = std::chrono::duration<double>(now - lastTick_).count();
    lastTick_ = now;
    // The fraction carries over between ticks: at 22,050 frames per second a 10 ms tick is worth
    // 220.5 frames, so 220 are played and 0.5 is kept.
    fraction_ += seconds * framesPerSecond_;
    const double whole = std::floor(fraction_);
    fraction_ -= whole;
    position_ = std::min<std::uint64_t>(written_, position_ + static_cast<std::uint64_t>(whole));
    // Once the queue runs dry the remainder is dropped, so it is not credited to frames written
    // later.
    if (position_ >= written_) fraction_ = 0;
}

}  // namespace korvel
