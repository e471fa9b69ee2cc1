/*
 * Checks two functions over tables of rectangles: `isValid`, which accepts or refuses a frame, and
 * `fitting`, which places a panel on one of several screens. The rows share no state, and
 * rectangles are compared as text so that a failure prints both.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Companion/CompanionDesktopGeometry.h"

namespace korvel {
namespace {

using CompanionDesktopGeometry::fitting;
using CompanionDesktopGeometry::isValid;
using Size = CompanionDesktopGeometry::Size;

// `std::to_string` writes six decimals, so smaller differences between two rectangles go unseen.
std::string text(const std::optional<KORVELRect>& rect) {
    if (!rect) return "none";
    return "(" + std::to_string(rect->x) + ", " + std::to_string(rect->y) + ", " + std::to_string(rect->width) + ", " +
           std::to_string(rect->height) + ")";
}

TEST(CompanionDesktopGeometry, ValidityNeedsFiniteBoundedNumbersAndPositiveExtents) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        KORVELRect rect;
        bool valid;
    };
    // The bound of 1,000,000 is itself allowed for a position or an extent, on either side of zero
    // for a position, and half a point more is not.
    const std::vector<Case> cases{
        {{0, 0, 0, 10}, false},
        {{0, 0, 10, -1}, false},
        {{1'000'000.5, 0, 10, 10}, false},
        {{0, nan, 10, 10}, false},
        {{0, 0, infinity, 10}, false},
        {{0, 0, 10, 1'000'000.5}, false},
        {{-1'000'000, -1'000'000, 1'000'000, 1'000'000}, true},
        {{-1'000'000, 0, 0.5, 1}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(isValid(c.rect), c.valid) << text(c.rect);
}

TEST(CompanionDesktopGeometry, FittingPlacesTheWindowOnTheScreenItOverlapsMost) {
    const Size panel{560, 400};
    const KORVELRect first{0, 0, 1920, 1080};
    const KORVELRect second{1920, 0, 2560, 1440};
    struct Case {
        const char* name;
        std::optional<KORVELRect> wanted;
        std::vector<KORVELRect> screens;
        std::optional<KORVELRect> expected;
    };
    // A margin of 12 points is kept on each side: 1920 - 560 - 12 gives x 1348 and 1080 - 400 - 12
    // gives y 668. The bottom corner has y 12, so y grows upwards. A frame from x 1800 to 2360 has
    // 120 points on the first screen and 440 on the second, so it moves to 1920 + 12 = 1932. From
    // 1640 to 2200 it has 280 on both.
    const std::vector<Case> cases{
        {"no screens", std::nullopt, {}, std::nullopt},
        {"only screens of 24 points in one extent", KORVELRect{0, 0, 560, 400}, {{0, 0, 24, 1080}, {0, 0, 1920, 24}}, std::nullopt},
        {"an invalid screen is skipped", std::nullopt, {{0, 0, 0, 1080}, first}, KORVELRect{1348, 12, 560, 400}},
        {"none: bottom-right corner", std::nullopt, {first}, KORVELRect{1348, 12, 560, 400}},
        {"an invalid wanted frame is none", KORVELRect{100, 100, 0, 400}, {first}, KORVELRect{1348, 12, 560, 400}},
        {"mostly on the second screen", KORVELRect{1800, 100, 560, 400}, {first, second}, KORVELRect{1932, 100, 560, 400}},
        {"equal overlap keeps the earlier screen", KORVELRect{1640, 100, 560, 400}, {first, second}, KORVELRect{1348, 100, 560, 400}},
        {"off every screen", KORVELRect{5000, 5000, 560, 400}, {first, second}, KORVELRect{1348, 668, 560, 400}},
        {"larger than the screen", KORVELRect{0, 0, 3000, 2000}, {first}, KORVELRect{12, 12, 1896, 1056}},
        {"a screen smaller than the minimum", std::nullopt, {{0, 0, 400, 300}}, KORVELRect{12, 12, 376, 276}},
        {"raised to the minimum", KORVELRect{100, 100, 200, 100}, {first}, KORVELRect{100, 100, 560, 400}},
    };
    for (const Case& c : cases) {
        // `panel` is passed twice, as the size used without a wanted frame and as the minimum.
        EXPECT_EQ(text(fitting(c.wanted, c.screens, panel, panel)), text(c.expected)) << c.name;
    }
}

}  // namespace
}  // namespace korvel
