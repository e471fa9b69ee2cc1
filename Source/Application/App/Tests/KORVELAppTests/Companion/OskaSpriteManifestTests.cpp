/*
 * Checks how a sprite manifest turns its grid and frame durations into unit rectangles and key
 * times, which layouts its validation refuses, which animations loop and what text each sprite
 * error gives. The manifest tests start from the bundled layout, copy it when they need a changed
 * one, and compare results with literal values. Refusals are read as text through one helper, so
 * accepted and refused layouts are compared in the same way.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "Companion/OskaSpriteError.h"
#include "Companion/OskaSpriteManifest.h"

namespace korvel {

namespace {

using A = CompanionAnimation;

// Gives "valid" when validate() returns and the error's description when it throws. An exception
// of another type is not caught here and fails the calling test.
std::string validationText(const OskaSpriteManifest& manifest) {
    try {
        manifest.validate();
        return "valid";
    } catch (const OskaSpriteError& error) {
        return error.description();
    }
}

}  // namespace

TEST(OskaSpriteManifest, FramesAndKeyTimesFollowTheSequences) {
    const OskaSpriteManifest& manifest = OskaSpriteManifest::bundled();
    const std::vector<double> idle = manifest.keyTimes(A::idle);
    // Each time is the sum of the durations before it over the total: 280, then 280 + 110 = 390,
    // up to 780, all over 1100. Six frames give seven times, because the end of the last frame
    // closes the list.
    const std::vector<double> expected{0, 280.0 / 1100, 390.0 / 1100, 500.0 / 1100, 640.0 / 1100, 780.0 / 1100, 1};
    ASSERT_EQ(idle.size(), expected.size());
    for (std::size_t index = 0; index < idle.size(); ++index) EXPECT_DOUBLE_EQ(idle[index], expected[index]) << index;
    EXPECT_EQ(idle.back(), 1.0);

    const std::vector<CompanionUnitRect> waving = manifest.frames(A::waving);
    ASSERT_EQ(waving.size(), 4u);
    // A cell is 1/8 wide and 1/11 high. y counts up from the bottom edge, so the fourth row from
    // the top starts at 1 - 4/11 = 7/11.
    for (std::size_t j = 0; j < waving.size(); ++j) {
        EXPECT_DOUBLE_EQ(waving[j].x, j / 8.0);
        EXPECT_DOUBLE_EQ(waving[j].y, 1 - 4.0 / 11);
        EXPECT_DOUBLE_EQ(waving[j].width, 0.125);
        EXPECT_DOUBLE_EQ(waving[j].height, 1.0 / 11);
    }

    OskaSpriteManifest partial = manifest;
    // An absent sequence and one without durations differ: neither has frames, but the empty one
    // still has the starting key time 0.
    partial.sequences.erase(A::review);
    partial.sequences[A::working].durationsMilliseconds.clear();
    EXPECT_TRUE(partial.frames(A::review).empty());
    EXPECT_TRUE(partial.keyTimes(A::review).empty());
    EXPECT_TRUE(partial.frames(A::working).empty());
    EXPECT_EQ(partial.keyTimes(A::working), std::vector<double>{0});
    partial.sequences[A::working].durationsMilliseconds = {std::numeric_limits<std::int64_t>::max(), 1};
    EXPECT_TRUE(partial.keyTimes(A::working).empty()) << "an overflowing sum has no key times";
}

TEST(OskaSpriteManifest, LookDirectionsAndTheListeningPose) {
    const OskaSpriteManifest& manifest = OskaSpriteManifest::bundled();
    // Directions run eight to a row: index 5 is column 5 of the row at 1 - 10/11, and index 8
    // wraps to column 0 of the bottom row, where y is 0.
    EXPECT_EQ(manifest.lookFrame(8), (CompanionUnitRect{0, 0, 0.125, 1.0 / 11}));
    EXPECT_EQ(manifest.lookFrame(5), (CompanionUnitRect{0.625, 1 - 10.0 / 11, 0.125, 1.0 / 11}));
    EXPECT_EQ(manifest.lookFrame(16), std::nullopt);
    EXPECT_EQ(manifest.lookFrame(-1), std::nullopt);
    EXPECT_EQ(manifest.listeningFrame(), manifest.lookFrame(1));

    OskaSpriteManifest sevenColumns = manifest;
    sevenColumns.columns = 7;
    EXPECT_EQ(sevenColumns.lookFrame(0), std::nullopt);
    // Without look frames the listening pose falls back to the first idle frame; with idle gone
    // too there is none.
    EXPECT_EQ(sevenColumns.listeningFrame(), sevenColumns.frames(A::idle).front());
    sevenColumns.sequences.erase(A::idle);
    EXPECT_EQ(sevenColumns.listeningFrame(), std::nullopt);

    OskaSpriteManifest tenRows = manifest;
    tenRows.rows = 10;
    EXPECT_EQ(tenRows.lookFrame(0), std::nullopt);
}

TEST(OskaSpriteManifest, ValidationRefusesLayoutsTheAtlasCannotLoad) {
    const std::string invalid = "The Companion's animation layout is invalid.";
    EXPECT_EQ(validationText(OskaSpriteManifest::bundled()), "valid");
    EXPECT_EQ(validationText(OskaSpriteManifest::tarinRetina()), "valid") << "the double-resolution layout is the one exception";

    struct Case {
        const char* name;
        std::function<void(OskaSpriteManifest&)> change;
    };
    const Case cases[] = {
        {"a 49 ms frame", [](OskaSpriteManifest& m) { m.sequences[A::idle].durationsMilliseconds[0] = 49; }},
        {"a 1001 ms frame", [](OskaSpriteManifest& m) { m.sequences[A::jumping].durationsMilliseconds[4] = 1001; }},
        {"a row equal to rows", [](OskaSpriteManifest& m) { m.sequences[A::review].row = 11; }},
        {"a negative row", [](OskaSpriteManifest& m) { m.sequences[A::review].row = -1; }},
        {"more durations than columns", [](OskaSpriteManifest& m) { m.sequences[A::failed].durationsMilliseconds.push_back(100); }},
        {"no durations", [](OskaSpriteManifest& m) { m.sequences[A::failed].durationsMilliseconds.clear(); }},
        {"a missing animation", [](OskaSpriteManifest& m) { m.sequences.erase(A::waiting); }},
        {"an overflowing width × height",
         [](OskaSpriteManifest& m) {
             // Half the maximum is 2^62 - 1, so multiplying by 4 passes the signed 64-bit limit. A
             // wrapped product would be -4, which slips under an upper limit on pixels.
             m.width = std::numeric_limits<std::int64_t>::max() / 2;
             m.height = 4;
         }},
        {"a width of 0", [](OskaSpriteManifest& m) { m.width = 0; }},
        {"more than 4,194,304 pixels in whole cells",
         [](OskaSpriteManifest& m) {
             // 16 × 256 = 4096 keeps the width in whole cells, so the pixel count is left as the
             // reason to refuse: at this width any height above 1024 exceeds 4,194,304.
             m.columns = 16;
             m.cellWidth = 256;
             m.width = 4096;
         }},
        {"17 columns", [](OskaSpriteManifest& m) { m.columns = 17; }},
        {"a width that is not whole cells", [](OskaSpriteManifest& m) { m.cellWidth = 191; }},
        {"a height that is not whole cells", [](OskaSpriteManifest& m) { m.cellHeight = 207; }},
    };
    for (const Case& c : cases) {
        OskaSpriteManifest manifest = OskaSpriteManifest::bundled();
        c.change(manifest);
        EXPECT_EQ(validationText(manifest), invalid) << c.name;
    }

    OskaSpriteManifest retinaWithOtherSequences = OskaSpriteManifest::tarinRetina();
    // 300 lies well between the refused 49 and 1001, so the frame's length is not what makes this
    // layout invalid.
    retinaWithOtherSequences.sequences[A::idle].durationsMilliseconds[0] = 300;
    EXPECT_EQ(validationText(retinaWithOtherSequences), invalid) << "its size is allowed only with its own sequences";
}

TEST(CompanionAnimation, OnlyWaitingAndWorkingLoop) {
    ASSERT_EQ(CompanionAnimations::allCases.front(), A::idle);
    ASSERT_EQ(CompanionAnimations::allCases.back(), A::review);
    for (const A animation : CompanionAnimations::allCases) {
        EXPECT_EQ(loopsWhileActive(animation), animation == A::waiting || animation == A::working) << rawValue(animation);
    }
}

TEST(OskaSpriteError, EachCaseHasItsText) {
    using C = OskaSpriteError::Code;
    EXPECT_EQ(OskaSpriteError(C::missingResource).description(), "The Companion's bundled artwork is missing.");
    EXPECT_EQ(OskaSpriteError(C::invalidManifest).description(), "The Companion's animation layout is invalid.");
    EXPECT_EQ(OskaSpriteError(C::invalidData).description(), "The Companion's bundled artwork could not be read safely.");
    EXPECT_EQ(OskaSpriteError(C::integrityMismatch).description(),
              "The Companion's bundled artwork does not match this application build.");
}

}  // namespace korvel
