#pragma once

#include <vector>

namespace korvel {

// The frames that turn the gaze from one of 64 directions to another the short way round (a
// half turn goes forward), quick at first and slowing towards the target, the last frame held
// for 1/60 s. Times in seconds on the media clock. A plain value owned by its player.
struct CompanionGazeTurn {
    std::vector<int> indices;      // gaze frames 0–63, in order
    std::vector<double> keyTimes;  // one more than `indices`, from 0 to 1
    double started = 0;
    double duration = 0;

    // Frames `from` and `to` must lie in 0…63. `firstStepProgress` (0…1) of the first step has
    // already passed at `started`, so a turn can begin part-way through it.
    CompanionGazeTurn(int from, int to, double started, double firstStepProgress = 0);

    // A turn from the frame shown at `now` towards `target`, carrying over the part of the
    // current step already travelled.
    CompanionGazeTurn retarget(int target, double now) const;
};

}  // namespace korvel
