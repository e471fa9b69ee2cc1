/*
 * Plans a turn between two of 64 frames on a ring as a list of frames with key times, and can
 * replan it midway from the frame then showing.
 */
#include "Companion/CompanionGazeTurn.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace korvel {

CompanionGazeTurn::CompanionGazeTurn(int from, int to, double start, double firstStepProgress) {
    assert(from >= 0 && from < 64 && to >= 0 && to < 64 && "gaze frames lie in 0…63");
    // The double modulo keeps the result in 0 to 63 for negative differences: from 60 to 4 gives
    // 8, passing 63 to 0. An exact half turn of 32 goes forward.
    const int forward = ((to - from) % 64 + 64) % 64;
    const int steps = std::min(forward, 64 - forward);
    const int direction = forward <= 32 ? 1 : -1;
    indices.push_back(from);
    for (int i = 1; i <= steps; ++i) indices.push_back(((from + direction * i) % 64 + 64) % 64);
    const double movement = steps > 0 ? steps / 100.0 + 0.045 : 0;
    duration = movement + 1.0 / 60;
    for (int k = 0; k <= steps; ++k) {
        // The steps lengthen towards the end: four steps begin at about 0, 0.13, 0.29 and 0.5 of
        // the movement.
        keyTimes.push_back(steps > 0 ? (movement / duration) * (1 - std::sqrt(1 - static_cast<double>(k) / steps)) : 0);
    }
    keyTimes.push_back(1);
    // Backdating the start keeps the part of the first step already waited.
    started = steps == 0 ? start : start - firstStepProgress * duration * keyTimes[1];
}

CompanionGazeTurn CompanionGazeTurn::retarget(int target, double now) const {
    double progress = 1;
    if (duration > 0) {
        progress = (now - started) / duration;
        progress = std::isnan(progress) ? 0 : std::clamp(progress, 0.0, 1.0);
    }
    const int last = static_cast<int>(indices.size()) - 1;
    int step = 0;
    for (int k = 0; k < static_cast<int>(keyTimes.size()); ++k) {
        if (keyTimes[static_cast<std::size_t>(k)] <= progress) step = k;
    }
    // There is one more key time than frames, so the closing 1 must map to the last frame.
    step = std::min(step, last);
    if (step == last) return CompanionGazeTurn(indices[static_cast<std::size_t>(step)], target, now, 0);
    const double from = keyTimes[static_cast<std::size_t>(step)];
    const double next = keyTimes[static_cast<std::size_t>(step) + 1];
    return CompanionGazeTurn(indices[static_cast<std::size_t>(step)], target, now, (progress - from) / (next - from));
}

}  // namespace korvel
