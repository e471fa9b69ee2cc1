/*
 * Converts between clock instants and seconds in doubles, rounding up on the way back to an
 * instant so that a timer does not fire before the time asked for.
 */
#include "Views/Companion/CompanionMediaTime.h"

#include <chrono>
#include <cmath>

#include "Views/Companion/CompanionKeyframeAnimation.h"

namespace korvel {

double companionMediaSeconds(Executor::TimePoint t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

Executor::TimePoint companionMediaInstant(double seconds) { return companionInstantAfter(Executor::TimePoint(), seconds); }

double companionSecondsBetween(Executor::TimePoint from, Executor::TimePoint to) {
    return std::chrono::duration<double>(to - from).count();
}

Executor::TimePoint companionInstantAfter(Executor::TimePoint from, double seconds) {
    return from + std::chrono::ceil<Executor::Clock::duration>(std::chrono::duration<double>(seconds));
}

Executor::TimePoint companionNextFrameTick(Executor::TimePoint begin, Executor::TimePoint t) {
    const double elapsed = companionSecondsBetween(begin, t);
    // The tolerance counts a tick just reached as passed. At 60 frames per second, 0.05 s elapsed
    // gives 3.00000006, floored to 3, so the next tick is 4, at 4/60 s.
    const double tick = std::floor((elapsed + companionMediaTolerance) * companionFramesPerSecond) + 1;
    return companionInstantAfter(begin, tick / companionFramesPerSecond);
}

}  // namespace korvel
