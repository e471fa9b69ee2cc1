#pragma once

#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

// Arithmetic of the layers' media clock. Times on it are `Executor` time points; spans are
// seconds in doubles. Two instants less than `companionMediaTolerance` apart count as one, so a
// step that falls on a whole nanosecond shows when a timer armed for it fires.
inline constexpr double companionMediaTolerance = 1e-9;

// An instant as media seconds (the clock's time since its epoch), as the motion values keep
// their times, and back: the nanosecond at or after them.
double companionMediaSeconds(Executor::TimePoint t);
Executor::TimePoint companionMediaInstant(double seconds);

// Seconds from `from` to `to` (negative when `to` is earlier).
double companionSecondsBetween(Executor::TimePoint from, Executor::TimePoint to);

// The first clock instant at or after `seconds` past `from`.
Executor::TimePoint companionInstantAfter(Executor::TimePoint from, double seconds);

// The first 1/60 s tick, counted from `begin`, after `t` (`t` at or after `begin`).
Executor::TimePoint companionNextFrameTick(Executor::TimePoint begin, Executor::TimePoint t);

}  // namespace korvel
