#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "KORVELPlatform/Async/TestExecutor.h"
#include "Views/Companion/CompanionLayer.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Animation = CompanionKeyframeAnimation;
using Property = CompanionLayerProperty;

constexpr CompanionUnitRect model{0.9, 0.9, 0.1, 0.1};
constexpr CompanionUnitRect A{0, 0.5, 0.25, 0.5};
constexpr CompanionUnitRect B{0.25, 0.5, 0.25, 0.5};
constexpr CompanionUnitRect C{0.5, 0.5, 0.25, 0.5};

std::chrono::nanoseconds seconds(double value) { return std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(value)); }

Animation frames(std::vector<CompanionUnitRect> values, std::vector<double> keyTimes, double duration) {
    Animation animation;
    animation.values = std::move(values);
    animation.keyTimes = std::move(keyTimes);
    animation.duration = duration;
    return animation;
}

Animation abca() { return frames({A, B, C, A}, {0, 0.25, 0.5, 1}, 1); }

// A layer whose model contents rectangle is `model`, on a virtual clock that starts at `start`.
class CompanionLayerAnimationTest : public ::testing::Test {
public:
    TestExecutor clock;
    std::shared_ptr<CompanionLayer> layer = CompanionLayer::make(clock, "sprite");
    Executor::TimePoint start = clock.now();

    CompanionLayerAnimationTest() { layer->setContentsRect(model); }

    CompanionUnitRect shownAt(double time) const {
        return std::get<CompanionUnitRect>(layer->presentedValue(Property::contentsRect, start + seconds(time)));
    }
};

TEST_F(CompanionLayerAnimationTest, StepsThroughItsValuesByKeyTimeOnceOrForever) {
    ASSERT_TRUE(layer->addAnimation("frames", abca()));
    for (const auto& [time, expected] : std::vector<std::pair<double, CompanionUnitRect>>{
             {0, A}, {0.2, A}, {0.25, B}, {0.49, B}, {0.5, C}, {0.9, C}, {1.0, model}, {1.5, model}}) {
        EXPECT_EQ(shownAt(time), expected) << "once, at " << time;
    }

    Animation looping = abca();
    looping.repeatsForever = true;
    ASSERT_TRUE(layer->addAnimation("frames", looping));
    for (const auto& [time, expected] : std::vector<std::pair<double, CompanionUnitRect>>{
             {0.9, C}, {1.0, A}, {1.1, A}, {1.25, B}, {7.6, C}, {1000.3, B}}) {
        EXPECT_EQ(shownAt(time), expected) << "forever, at " << time;
    }
}

TEST_F(CompanionLayerAnimationTest, OneAnimationPerKeyAndTheModelValueOnceRemovedOrEnded) {
    ASSERT_TRUE(layer->addAnimation("frames", abca()));
    ASSERT_TRUE(layer->addAnimation("other", frames({C}, {0}, 1)));
    ASSERT_TRUE(layer->addAnimation("frames", frames({B, A}, {0, 0.5}, 1)));
    EXPECT_EQ(layer->animationKeys(), (std::vector<std::string>{"other", "frames"}));
    EXPECT_EQ(shownAt(0.1), B) << "the last added of the property shows";
    ASSERT_NE(layer->animation("frames"), nullptr);
    EXPECT_EQ(layer->animation("frames")->beginTime, start);

    layer->removeAnimation("frames");
    EXPECT_EQ(shownAt(0.1), C);
    layer->removeAllAnimations();
    EXPECT_EQ(shownAt(0.1), model);
    EXPECT_FALSE(layer->hasAnimation("other"));

    ASSERT_TRUE(layer->addAnimation("frames", abca()));
    clock.advance(1s);
    EXPECT_FALSE(layer->hasAnimation("frames")) << "removed on completion";
    EXPECT_EQ(layer->animation("frames"), nullptr);
}

TEST_F(CompanionLayerAnimationTest, StartsPartWayFromABeginTimeInThePastAndWaitsForOneAhead) {
    Animation late = abca();
    late.beginTime = start - seconds(0.3);
    ASSERT_TRUE(layer->addAnimation("frames", late));
    EXPECT_EQ(shownAt(0), B);
    EXPECT_EQ(shownAt(0.2), C);
    EXPECT_EQ(shownAt(0.7), model);

    Animation ahead = abca();
    ahead.beginTime = start + seconds(2);
    ASSERT_TRUE(layer->addAnimation("frames", ahead));
    EXPECT_EQ(shownAt(1.9), model);
    EXPECT_EQ(shownAt(2.3), B);
    EXPECT_EQ(layer->nextPresentationChange(start + seconds(1)), start + seconds(2));
}

TEST_F(CompanionLayerAnimationTest, KeyTimesOneLongerThanTheValuesCloseTheCycle) {
    std::vector<CompanionUnitRect> cells;
    std::vector<double> keyTimes;
    for (int i = 0; i < 24; ++i) cells.push_back({i / 24.0, 0, 1 / 24.0, 1});
    for (int i = 0; i <= 24; ++i) keyTimes.push_back(i / 24.0);
    ASSERT_TRUE(layer->addAnimation("frames", frames(cells, keyTimes, 1)));
    EXPECT_EQ(shownAt(0), cells[0]);
    EXPECT_EQ(shownAt(0.5), cells[12]);
    EXPECT_EQ(shownAt(0.999), cells[23]);
    EXPECT_EQ(layer->nextPresentationChange(start + seconds(0.99)), start + seconds(1)) << "the end";
}

TEST_F(CompanionLayerAnimationTest, LinearTransformsInterpolateTheirNeighbours) {
    const QTransform first;
    const QTransform second(2, 0.1, 0, 1.5, 4, -8);
    const QTransform third(1, 0.3, -0.2, 1, 0, 0);
    Animation sway;
    sway.values = std::vector<QTransform>{first, second, third};
    sway.keyTimes = {0, 0.5, 1};
    sway.duration = 2.4;
    sway.calculation = Animation::Calculation::linear;
    ASSERT_TRUE(layer->addAnimation("sway", sway));

    const auto at = [&](double time) { return std::get<QTransform>(layer->presentedValue(Property::transform, start + seconds(time))); };
    const QTransform quarter = at(0.6);
    const QTransform threeQuarters = at(1.8);
    EXPECT_NEAR(quarter.m11(), 1.5, 1e-9);
    EXPECT_NEAR(quarter.m12(), 0.05, 1e-9);
    EXPECT_NEAR(quarter.m22(), 1.25, 1e-9);
    EXPECT_NEAR(quarter.dx(), 2, 1e-9);
    EXPECT_NEAR(quarter.dy(), -4, 1e-9);
    EXPECT_NEAR(threeQuarters.m12(), 0.2, 1e-9);
    EXPECT_NEAR(threeQuarters.m21(), -0.1, 1e-9);
    EXPECT_EQ(at(2.4), QTransform()) << "the model transform after the end";
    EXPECT_EQ(layer->nextPresentationChange(start + seconds(1)), start + seconds(61 / 60.0));
}

TEST_F(CompanionLayerAnimationTest, RefusesAnimationsThatDescribeNothing) {
    const auto withKeyTimes = [](std::vector<double> keyTimes) { return frames({A, B, C}, std::move(keyTimes), 1); };
    const std::vector<std::pair<std::string, Animation>> refused{
        {"no values", frames({}, {}, 1)},
        {"no duration", frames({A}, {0}, 0)},
        {"endless duration", frames({A}, {0}, std::numeric_limits<double>::infinity())},
        {"too few key times", withKeyTimes({0, 0.5})},
        {"too many key times", withKeyTimes({0, 0.2, 0.4, 0.6, 1})},
        {"falling key times", withKeyTimes({0, 0.6, 0.4})},
        {"key time beyond the cycle", withKeyTimes({0, 0.5, 1.5})},
    };
    for (const auto& [name, animation] : refused) {
        EXPECT_FALSE(layer->addAnimation("frames", animation)) << name;
        EXPECT_FALSE(layer->hasAnimation("frames")) << name;
    }
    EXPECT_FALSE(layer->addAnimation("fade", CompanionFadeTransition{0}));
    EXPECT_TRUE(layer->addAnimation("frames", withKeyTimes({}))) << "no key times spreads the values evenly";
    EXPECT_EQ(shownAt(0.5), B);
}

}  // namespace
}  // namespace korvel
