#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "KORVELBuildPaths.h"
#include "KORVELTestSupport/Command.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Views/Companion/CompanionScreenFrames.h"

namespace korvel {
namespace {

using CompanionScreenFrames::downwards;
using CompanionScreenFrames::upwards;

TEST(CompanionScreenFrames, TurnQtsDownwardFramesUpwardsAroundThePrimaryHeight) {
    struct Case {
        QRectF qt;
        KORVELRect up;
    };
    const Case cases[] = {
        {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}},         // the primary screen itself
        {{1920, 0, 1280, 1024}, {1920, 56, 1280, 1024}},  // a shorter screen beside it, tops aligned
        {{1348, 668, 560, 400}, {1348, 12, 560, 400}},    // a window 12 points above the bottom
        {{0, -900, 1600, 900}, {0, 1080, 1600, 900}},     // a screen above the primary one
    };
    for (const Case& row : cases) {
        EXPECT_EQ(upwards(row.qt, 1080), row.up) << row.qt.x() << " " << row.qt.y();
        EXPECT_EQ(downwards(row.up, 1080), row.qt) << row.up.x << " " << row.up.y;
    }
}

// Qt's offscreen platform with two screens of the test's own, in a program of their own: the
// default frames are every screen's area in order, turned upwards.
TEST(CompanionScreenFrames, TheDefaultFramesAreEveryScreenInOrderTurnedUpwards) {
    test::TemporaryFolder folder;
    const auto configuration = folder / "screens.json";
    std::ofstream(configuration) << R"({"windowFrameMargins": false, "screens": [
        {"name": "A", "x": 0, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
        {"name": "B", "x": 1920, "y": 0, "width": 1280, "height": 1024, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    const std::string printed =
        test::runCommand("QT_QPA_PLATFORM=offscreen:configfile=" + test::shellQuoted(configuration) + " " +
                             test::shellQuoted(KORVEL_SCREEN_PROBE_EXECUTABLE) + " 2500 100 560 400",
                         "");
    EXPECT_EQ(printed, "H 1080\nframe 0 0 1920 1080\nframe 1920 56 1280 1024\nqt 2500 580 560 400\n");

    // The controller over those screens shows a panel remembered on the second one where it was.
    const std::string home = test::shellQuoted((folder / "home").string());
    const std::string shown = test::runCommand("HOME=" + home + " XDG_CONFIG_HOME=" + home + " XDG_DATA_HOME=" + home +
                                                   " QT_QPA_PLATFORM=offscreen:configfile=" + test::shellQuoted(configuration) + " " +
                                                   test::shellQuoted(KORVEL_SCREEN_PROBE_EXECUTABLE) + " --controller " +
                                                   test::shellQuoted(folder.path().string()) + " 2500 100 560 400 2>/dev/null",
                                               "");
    EXPECT_EQ(shown, "shown 2500 580 560 400\n");
}

}  // namespace
}  // namespace korvel
