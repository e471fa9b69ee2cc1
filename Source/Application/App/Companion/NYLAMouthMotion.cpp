/*
 * Turns a mouth plan into a curve of openings, then samples that curve as frame indices for a
 * strip of drawings.
 */
#include "Companion/NYLAMouthMotion.h"

#include <algorithm>
#include <cmath>

namespace korvel {

NYLAMouthMotion::NYLAMouthMotion(const NYLAMouthPlan& plan, double startingAperture) : duration(plan.duration) {
    knots.push_back(std::isnan(startingAperture) ? 0.0 : std::clamp(startingAperture, 0.0, 1.0));
    // Equal neighbours merge, so closed, closed, openAh, closed, closed from a start of 0 gives
    // the knots 0, 1, 0.
    for (const NYLAMouthShape shape : plan.shapes) {
        const double value = NYLAMouthShapes::aperture(shape);
        if (value != knots.back()) knots.push_back(value);
    }
    if (knots.back() != 0) knots.push_back(0);
    // A closed mouth with a closed plan leaves one knot; the second gives aperture() a segment to
    // work on.
    if (knots.size() == 1) knots.push_back(0);
}

double NYLAMouthMotion::aperture(double seconds) const {
    if (!(seconds < duration)) return 0;  // NaN on either side too
    const auto count = static_cast<double>(knots.size());
    const double x = std::max(seconds / duration, 0.0) * (count - 1);
    // With knots 0, 1, 0 over 0.4 s, 0.1 s gives x = 0.5, segment 0 and an opening of 0.5. The
    // limit keeps `segment + 1` inside the vector if x rounds up to the last knot.
    const std::size_t segment = std::min(knots.size() - 2, static_cast<std::size_t>(std::floor(x)));
    const double u = x - static_cast<double>(segment);
    return knots[segment] + u * u * (3 - 2 * u) * (knots[segment + 1] - knots[segment]);
}

std::vector<int> NYLAMouthMotion::frameIndices(int frameCount) const {
    if (frameCount < 2) return {0, 0};
    const double frames = std::ceil(60 * duration);
    // The cap keeps the conversion to int in range. A duration of 0.145 s gives ceil(8.7) = 9
    // steps, so 10 indices.
    const int count = std::isnan(frames) || frames < 1 ? 1 : static_cast<int>(std::min(frames, 1e6));
    std::vector<int> indices;
    indices.reserve(static_cast<std::size_t>(count) + 1);
    for (int i = 0; i <= count; ++i) {
        const double a = aperture(duration * i / count);
        const double index = std::round(a * (frameCount - 1));  // std::round: halves away from zero
        indices.push_back(static_cast<int>(std::clamp(index, 0.0, static_cast<double>(frameCount - 1))));
    }
    return indices;
}

}  // namespace korvel
