#pragma once

#include <vector>

#include "Companion/NYLAMouthPlan.h"

namespace korvel {

// A mouth opening over time: knots (apertures 0–1, at least two, the last 0) spread evenly over
// `duration` seconds, joined by smoothstep curves.
struct NYLAMouthMotion {
    std::vector<double> knots;
    double duration = 0;

    // Starts from the mouth's current opening (clamped to 0…1; NaN counts as 0), so a new word
    // never makes the mouth jump, and always ends closed.
    NYLAMouthMotion(const NYLAMouthPlan& plan, double startingAperture);

    // The opening `seconds` after the start; 0 at and after the end.
    double aperture(double seconds) const;

    // One mouth-frame index per 1/60 s from the start to the end (both included) for a strip of
    // `frameCount` frames ordered from closed to widest; [0, 0] for fewer than two frames.
    std::vector<int> frameIndices(int frameCount) const;
};

}  // namespace korvel
