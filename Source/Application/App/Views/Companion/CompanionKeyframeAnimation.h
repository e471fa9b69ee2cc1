#pragma once

#include <QTransform>

#include <cstddef>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "Companion/CompanionSpriteImage.h"
#include "Companion/CompanionUnitRect.h"
#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

// The picture a layer shows, shared and never changed once made; null for none.
using CompanionLayerImage = std::shared_ptr<const CompanionSpriteImage>;

// The animatable properties of a layer, and a value of one of them (alternatives in this order).
enum class CompanionLayerProperty { contentsRect, contents, transform };
using CompanionLayerValue = std::variant<CompanionUnitRect, CompanionLayerImage, QTransform>;

// While a linear animation or a fade runs, what it shows changes 60 times a second: the ticks at
// which a view repaints it, counted from the animation's begin time.
inline constexpr int companionFramesPerSecond = 60;

// A keyframe animation of one layer property on the media clock (an `Executor`'s `now()`), added
// to a layer under a key (`CompanionLayer::addAnimation`):
// - `values`: one list; its type names the property animated (`property()`).
// - `keyTimes`: progress fractions in 0…1, non-decreasing, one per value or one more (the extra,
//   last one only closes the cycle, as the sheets' timings have it); empty spreads discrete values
//   over i / n and linear ones over i / (n − 1).
// - `duration`: seconds of one cycle, above 0.
// - `beginTime`: when the first cycle starts. None means the moment it is added; a time in the
//   past starts it part-way. A layer stores it resolved.
// - `repeatsForever`: false plays one cycle, after which the animation is removed and the model
//   value shows again; true cycles until removed.
// - `calculation`: `discrete` shows, at progress p, values[min(max i with keyTimes[i] ≤ p, n − 1)];
//   `linear` interpolates the two neighbouring values (each field of a rectangle or transform).
//   Contents always step: images are not blended.
// Before it begins an animation shows nothing of its own; the model value shows.
struct CompanionKeyframeAnimation {
    enum class Calculation { discrete, linear };
    using Values = std::variant<std::vector<CompanionUnitRect>, std::vector<CompanionLayerImage>, std::vector<QTransform>>;

    Values values;
    std::vector<double> keyTimes;
    double duration = 0;
    std::optional<Executor::TimePoint> beginTime;
    bool repeatsForever = false;
    Calculation calculation = Calculation::discrete;

    CompanionLayerProperty property() const;
    std::size_t valueCount() const;

    // Whether a layer accepts it: at least one value, a finite duration above 0, and key times as
    // described above.
    bool isValid() const;

    // The three below read `beginTime`, which must be set (as on every animation a layer holds).

    // What it shows at `t`: none before it begins and from the end of a non-repeating one.
    std::optional<CompanionLayerValue> valueAt(Executor::TimePoint t) const;
    // Whether a non-repeating animation has ended by `t`.
    bool hasEnded(Executor::TimePoint t) const;
    // The first instant after `t` at which what it shows changes: its begin, a step to a different
    // value, its end, or while a linear one runs the next 1/60 s tick. None when nothing it shows
    // changes again.
    std::optional<Executor::TimePoint> nextChange(Executor::TimePoint t) const;
};

// A cross-fade of a layer's own picture (contents, contents rectangle and text; not its
// sublayers): each pixel is (1 − q) × the picture presented when the fade was added + q × the
// layer's present picture (premultiplied, alpha too), q rising linearly from 0 to 1 over
// `duration` seconds (above 0) from that moment. Then it is removed. Add it before changing the
// layer.
struct CompanionFadeTransition {
    double duration = 0;
};

}  // namespace korvel
