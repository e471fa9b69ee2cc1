/*
 * Works out what a keyframe animation shows at an instant and when that next changes. phaseAt
 * turns the instant into a cycle and a progress within it, stepIndex or sampled turns the progress
 * into a value, and nextChange runs the same lookup forward. Nothing is kept between calls.
 * isValid has to hold first, because the other steps divide by duration and index the lists
 * unchecked.
 */
#include "Views/Companion/CompanionKeyframeAnimation.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "Views/Companion/CompanionMediaTime.h"

namespace korvel {

namespace {

using TimePoint = Executor::TimePoint;
using Animation = CompanionKeyframeAnimation;

// Where in its cycles an animation stands at an instant.
struct Phase {
    double cycle = 0;     // whole cycles elapsed
    double progress = 0;  // 0…1 within the cycle
};

// Both limits allow for rounding: an instant slightly before the begin counts as begun, and one
// slightly short of the end as ended. hasEnded uses the same end limit, so the two agree.
std::optional<Phase> phaseAt(const Animation& animation, TimePoint t) {
    const double elapsed = companionSecondsBetween(*animation.beginTime, t);
    if (elapsed < -companionMediaTolerance) return std::nullopt;
    if (!animation.repeatsForever && elapsed >= animation.duration - companionMediaTolerance) return std::nullopt;
    Phase phase;
    // With a duration of 2 s and 5 s elapsed, the cycle is 2 and the progress (5 − 4) / 2 = 0.5.
    // An instant just short of a boundary joins the new cycle; its slightly negative remainder is
    // then clamped to 0.
    if (animation.repeatsForever) phase.cycle = std::floor((elapsed + companionMediaTolerance) / animation.duration);
    phase.progress = std::clamp((elapsed - phase.cycle * animation.duration) / animation.duration, 0.0, 1.0);
    return phase;
}

// Key time i, spread evenly when the animation gives none.
double keyTime(const Animation& animation, std::size_t index) {
    if (!animation.keyTimes.empty()) return animation.keyTimes[index];
    const std::size_t count = animation.valueCount();
    // Four values give 0, 0.25, 0.5 and 0.75, so the last is held for a quarter of the cycle; the
    // linear spread below gives 0, 1/3, 2/3 and 1.
    if (animation.calculation == Animation::Calculation::discrete) return static_cast<double>(index) / static_cast<double>(count);
    return count < 2 ? 0 : static_cast<double>(index) / static_cast<double>(count - 1);
}

// values[min(max i with keyTimes[i] ≤ p, n − 1)], with the media tolerance on p.
std::size_t stepIndex(const Animation& animation, double progress) {
    const double slack = companionMediaTolerance / animation.duration;
    std::size_t index = 0;
    // Stopping at the first key time still ahead relies on their non-decreasing order. Of values
    // sharing a key time the last wins.
    for (std::size_t i = 1; i < animation.valueCount() && keyTime(animation, i) <= progress + slack; ++i) index = i;
    return index;
}

double mix(double a, double b, double f) { return a + (b - a) * f; }

CompanionUnitRect mix(const CompanionUnitRect& a, const CompanionUnitRect& b, double f) {
    return {mix(a.x, b.x, f), mix(a.y, b.y, f), mix(a.width, b.width, f), mix(a.height, b.height, f)};
}

// Mixes matrix elements, not angles: halfway from the identity to a half turn, m11 and m22 are
// both 0.
QTransform mix(const QTransform& a, const QTransform& b, double f) {
    return QTransform(mix(a.m11(), b.m11(), f), mix(a.m12(), b.m12(), f), mix(a.m13(), b.m13(), f),  //
                      mix(a.m21(), b.m21(), f), mix(a.m22(), b.m22(), f), mix(a.m23(), b.m23(), f),  //
                      mix(a.m31(), b.m31(), f), mix(a.m32(), b.m32(), f), mix(a.m33(), b.m33(), f));
}

// Lets sampled compile for images: its test is an ordinary if, so the interpolating code is
// instantiated for them too.
CompanionLayerImage mix(const CompanionLayerImage& a, const CompanionLayerImage&, double) { return a; }

template <typename Value>
CompanionLayerValue sampled(const Animation& animation, const std::vector<Value>& values, double progress) {
    if (animation.calculation == Animation::Calculation::discrete || std::is_same_v<Value, CompanionLayerImage> ||
        values.size() == 1) {
        return values[stepIndex(animation, progress)];
    }
    if (progress <= keyTime(animation, 0)) return values.front();
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
        const double from = keyTime(animation, i);
        const double to = keyTime(animation, i + 1);
        // With key times 0, 0.5 and 1, progress 0.75 falls in the second pair and mixes at 0.25 /
        // 0.5 = 0.5.
        if (progress < to) return to > from ? mix(values[i], values[i + 1], (progress - from) / (to - from)) : values[i + 1];
    }
    return values.back();
}

}  // namespace

// The cast relies on Values listing its types in the order of the enumerators.
CompanionLayerProperty Animation::property() const { return static_cast<CompanionLayerProperty>(values.index()); }

std::size_t Animation::valueCount() const {
    return std::visit([](const auto& list) { return list.size(); }, values);
}

bool Animation::isValid() const {
    const std::size_t count = valueCount();
    if (count == 0 || !std::isfinite(duration) || duration <= 0) return false;
    if (keyTimes.empty()) return true;
    if (keyTimes.size() != count && keyTimes.size() != count + 1) return false;
    for (std::size_t i = 0; i < keyTimes.size(); ++i) {
        if (!std::isfinite(keyTimes[i]) || keyTimes[i] < 0 || keyTimes[i] > 1) return false;
        if (i > 0 && keyTimes[i] < keyTimes[i - 1]) return false;
    }
    return true;
}

std::optional<CompanionLayerValue> Animation::valueAt(TimePoint t) const {
    const auto phase = phaseAt(*this, t);
    if (!phase) return std::nullopt;
    return std::visit([&](const auto& list) { return sampled(*this, list, phase->progress); }, values);
}

bool Animation::hasEnded(TimePoint t) const {
    return !repeatsForever && companionSecondsBetween(*beginTime, t) >= duration - companionMediaTolerance;
}

std::optional<TimePoint> Animation::nextChange(TimePoint t) const {
    const TimePoint begin = *beginTime;
    if (companionSecondsBetween(begin, t) < -companionMediaTolerance) return begin;
    const auto phase = phaseAt(*this, t);
    if (!phase) return std::nullopt;
    const TimePoint end = companionInstantAfter(begin, duration);
    if (calculation == Calculation::linear && property() != CompanionLayerProperty::contents && valueCount() > 1) {
        const TimePoint tick = companionNextFrameTick(begin, t);
        return repeatsForever ? tick : std::min(tick, end);
    }

    // Walk the steps from the present one, through the rest of this cycle and, when it repeats,
    // one whole cycle more; the first step to another value is the next change.
    const std::size_t shown = stepIndex(*this, phase->progress);
    // Compares values, not indices: for discrete A, A, B spread over 3 s, the change after 0 s
    // comes at 2 s, not at 1 s.
    const auto differs = [&](std::size_t index) {
        return std::visit([&](const auto& list) { return !(list[index] == list[shown]); }, values);
    };
    const auto at = [&](double cycle, double progress) { return companionInstantAfter(begin, (cycle + progress) * duration); };
    const double slack = companionMediaTolerance / duration;
    for (std::size_t i = 1; i < valueCount(); ++i) {
        const double k = keyTime(*this, i);
        if (k > phase->progress + slack && k < 1 && differs(stepIndex(*this, k))) return at(phase->cycle, k);
    }
    // The end counts as a change because the animation stops supplying a value there.
    if (!repeatsForever) return end;
    if (differs(stepIndex(*this, 0))) return at(phase->cycle + 1, 0);
    // Reached when the next cycle opens with the value already shown: for A, B, A over 3 s seen at
    // 2.5 s, the change is B at 4 s.
    for (std::size_t i = 1; i < valueCount(); ++i) {
        const double k = keyTime(*this, i);
        if (k > slack && k < 1 && differs(stepIndex(*this, k))) return at(phase->cycle + 1, k);
    }
    return std::nullopt;
}

}  // namespace korvel
