/*
 * Exercises a gaze turn over a ring of 64 frames, numbered 0 to 63, where each turn lists the
 * frames to show and when to show them. The first test checks the path, key times, duration and
 * start that the constructor works out. The second redirects a running turn with retarget, which
 * has to find the frame showing at a given time and begin a new turn from it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Companion/CompanionGazeTurn.h"

namespace korvel {

namespace {

void expectNear(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t index = 0; index < actual.size(); ++index) EXPECT_NEAR(actual[index], expected[index], tolerance) << index;
}

}  // namespace

TEST(CompanionGazeTurn, TurnsTheShortWayRound) {
    const CompanionGazeTurn still(0, 0, 3.5);
    EXPECT_EQ(still.indices, std::vector<int>{0});
    EXPECT_EQ(still.keyTimes, (std::vector<double>{0, 1}));
    EXPECT_DOUBLE_EQ(still.duration, 1.0 / 60);
    EXPECT_DOUBLE_EQ(still.started, 3.5);

    const CompanionGazeTurn back(2, 62, 0);
    EXPECT_EQ(back.indices, (std::vector<int>{2, 1, 0, 63, 62}));
    // Five frames need six key times, because the last frame is held for 1/60 s after the
    // movement: 0.085 / (0.085 + 1/60) = 0.83607.
    expectNear(back.keyTimes, {0, 0.11201, 0.24488, 0.41803, 0.83607, 1}, 1e-5);
    EXPECT_NEAR(back.duration, 0.085 + 1.0 / 60, 1e-12);

    // At exactly half the ring both ways are equally long, and the tie goes to rising frame
    // numbers.
    const CompanionGazeTurn half(0, 32, 0);
    ASSERT_EQ(half.indices.size(), 33u);
    for (int step = 0; step <= 32; ++step) EXPECT_EQ(half.indices[static_cast<std::size_t>(step)], step);
    EXPECT_NEAR(half.duration, 0.365 + 1.0 / 60, 1e-12);

    const CompanionGazeTurn across(60, 3, 1.0, 0.5);
    EXPECT_EQ(across.indices, (std::vector<int>{60, 61, 62, 63, 0, 1, 2, 3}));
    EXPECT_NEAR(across.started, 1.0 - 0.5 * across.duration * across.keyTimes[1], 1e-12) << "begun part-way into the first step";
}

TEST(CompanionGazeTurn, RetargetingCarriesOverTheCurrentStep) {
    const CompanionGazeTurn turn(2, 62, 0);
    // At 0.05 s the turn is at 0.05 / 0.10167 = 0.4918, between key times 0.41803 and 0.83607, so
    // frame 63 is showing.
    const CompanionGazeTurn redirected = turn.retarget(10, 0.05);
    std::vector<int> expected{63};
    for (int frame = 0; frame <= 10; ++frame) expected.push_back(frame);
    EXPECT_EQ(redirected.indices, expected);
    // The new start lies before 0.05 because the share of the step already spent, about 0.176, is
    // carried into the new first step.
    EXPECT_NEAR(redirected.started, 0.048727, 1e-6);

    for (const double now : {turn.duration, turn.duration + 2}) {
        const CompanionGazeTurn after = turn.retarget(10, now);
        EXPECT_EQ(after.indices.front(), 62);
        EXPECT_DOUBLE_EQ(after.started, now);
    }
    // Before the start, or at an undefined time, the turn is still on its first frame.
    for (const double now : {-1.0, std::numeric_limits<double>::quiet_NaN()}) {
        const CompanionGazeTurn early = turn.retarget(10, now);
        EXPECT_EQ(early.indices.front(), 2);
    }
    CompanionGazeTurn instant = turn;
    instant.duration = 0;
    EXPECT_EQ(instant.retarget(10, 0).indices.front(), 62) << "no duration: already at the end";
}

}  // namespace korvel
