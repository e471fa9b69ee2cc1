/*
 * Checks how InspectorWindowSizingCoordinator widens a window when the inspector shows and narrows
 * it when it hides, how PrimaryWorkspaceWindowLayout places a window, and when
 * KORVELPrimaryWorkspaceWindow announces its closing. A fake window holds plain geometry and
 * records the frames set on it, so the sizing tests need no real window. The coordinator schedules
 * its work on a TestExecutor, so a request has no effect until the executor runs. Tests write
 * frameValue directly to act as the user, which leaves the record untouched.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <vector>

#include "KORVELPlatform/Async/TestExecutor.h"
#include "Views/Shell/InspectorWindowSizingCoordinator.h"
#include "Views/Shell/KORVELPrimaryWorkspaceWindow.h"
#include "Views/Shell/PrimaryWorkspaceWindowLayout.h"
#include "Views/Shell/SizableWindow.h"

using namespace korvel;

namespace {

constexpr double titleBar = 28;

// A window with a 28-point title bar above its content and nothing else around it, on one screen.
class FakeWindow final : public SizableWindow {
public:
    QRectF frameValue{100, 100, 900, 600 + titleBar};
    QSizeF minimum{0, 0};
    QRectF screen{0, 0, 2000, 1200};
    bool fullScreen = false;
    bool zoomed = false;
    bool minimised = false;
    std::vector<QRectF> frames;

    QRectF frame() const override { return frameValue; }
    // Y grows downwards, so moving the top edge down by 28 takes the title bar off: a frame 628
    // high gives content 600 high.
    QRectF contentRectForFrameRect(const QRectF& frame) const override { return frame.adjusted(0, titleBar, 0, 0); }
    QRectF frameRectForContentRect(const QRectF& content) const override { return content.adjusted(0, -titleBar, 0, 0); }
    QSizeF contentMinSize() const override { return minimum; }
    void setContentMinSize(const QSizeF& size) override { minimum = size; }
    bool isFullScreen() const override { return fullScreen; }
    bool isZoomed() const override { return zoomed; }
    bool isMiniaturized() const override { return minimised; }
    bool inLiveResize() const override { return false; }
    std::optional<QRectF> visibleScreenFrame() const override { return screen; }
    void setFrame(const QRectF& frame) override {
        frameValue = frame;
        frames.push_back(frame);
    }

    double contentWidth() const { return contentSize().width(); }
};

class InspectorSizing : public ::testing::Test {
protected:
    TestExecutor executor;
    FakeWindow window;
    // Declared after executor because it is built from it, and members are built in order of
    // declaration.
    InspectorWindowSizingCoordinator sizing{executor};

    void request(bool visible) {
        sizing.setInspectorVisible(visible, window);
        executor.runUntilIdle();
    }
};

}  // namespace

// The inspector adds 340: content goes from 900 to 1240 and back. Two recorded frames mean one
// resize in each direction, with no steps between.
TEST_F(InspectorSizing, WidensByTheInspectorAndGivesTheWidthBackKeepingTheTopLeft) {
    request(true);
    EXPECT_EQ(window.contentWidth(), 1240);
    EXPECT_EQ(window.frameValue.topLeft(), QPointF(100, 100));
    request(false);
    EXPECT_EQ(window.contentWidth(), 900);
    EXPECT_EQ(window.frameValue.topLeft(), QPointF(100, 100));
    EXPECT_EQ(window.frames.size(), 2u);
}

TEST_F(InspectorSizing, NothingHappensUntilTheNextTurnAndAToggleInOneTurnDoesNothing) {
    auto pending = sizing.setInspectorVisible(true, window);
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(window.contentWidth(), 900);
    // Repeating the request hands back the same adjustment.
    EXPECT_EQ(sizing.setInspectorVisible(true, window), pending);
    // Hiding in the same turn cancels the scheduled widening, and as the window was not widened
    // yet there is nothing to undo, so no frame is set.
    sizing.setInspectorVisible(false, window);
    EXPECT_TRUE(pending->isCancelled());
    executor.runUntilIdle();
    EXPECT_TRUE(window.frames.empty());
    // An unknown window that hides schedules nothing.
    FakeWindow other;
    EXPECT_EQ(sizing.setInspectorVisible(false, other), nullptr);
    EXPECT_EQ(sizing.state(other), nullptr);
}

TEST_F(InspectorSizing, AUserResizeAfterTheWideningStillNarrowsUnlessNowSnapped) {
    request(true);
    window.frameValue = QRectF(150, 120, 1300, 700);  // the user dragged and resized it
    // Narrowing returns to the 900 from before the widening, not to the present width less the
    // inspector, which would be 1300 - 340 = 960. The position the user chose stays.
    request(false);
    EXPECT_EQ(window.contentWidth(), 900);
    EXPECT_EQ(window.frameValue.topLeft(), QPointF(150, 120));

    request(true);
    // Now against the left and top edges (within 24 points).
    window.frameValue = QRectF(10, 20, 1400, 800);
    const auto before = window.frames.size();
    request(false);
    EXPECT_EQ(window.frames.size(), before);
    EXPECT_EQ(window.frameValue, QRectF(10, 20, 1400, 800));
}

TEST_F(InspectorSizing, ASnappedWindowIsNeverResized) {
    struct Case {
        const char* name;
        QRectF frame;
        bool resized;
    };
    // A window counts as snapped when at least two of its edges lie within 24 of the screen's, the
    // limit included. The second case has left 24 and bottom 500 + 676 = 1176, which is 24 short
    // of 1200; the last sits at 25 and is resized.
    const std::vector<Case> cases{
        {"fills the screen", QRectF(0, 0, 2000, 1200), false},
        {"left and bottom within 24", QRectF(24, 500, 900, 676), false},
        {"one edge only", QRectF(0, 300, 900, 628), true},
        {"25 points off two edges", QRectF(25, 25, 900, 628), true},
    };
    for (const auto& c : cases) {
        FakeWindow w;
        w.frameValue = c.frame;
        InspectorWindowSizingCoordinator coordinator{executor};
        coordinator.setInspectorVisible(true, w);
        executor.runUntilIdle();
        EXPECT_EQ(!w.frames.empty(), c.resized) << c.name;
        coordinator.setInspectorVisible(false, w);
        executor.runUntilIdle();
        if (!c.resized) {
            EXPECT_TRUE(w.frames.empty()) << c.name;
        } else {
            EXPECT_EQ(w.contentWidth(), c.frame.width()) << c.name;
        }
    }
}

TEST_F(InspectorSizing, NearTheRightEdgeTheWidenedWindowMovesLeftInsideTheMargin) {
    window.frameValue = QRectF(1000, 100, 900, 628);
    request(true);
    EXPECT_EQ(window.contentWidth(), 1240);
    // Widening in place would reach 1000 + 1240 = 2240 on a screen 2000 wide, so the window moves
    // left until its right edge keeps the margin of 12, which puts its left at 748.
    EXPECT_EQ(window.frameValue.left(), 2000 - 12 - 1240);
    EXPECT_EQ(window.frameValue.top(), 100);
}

TEST_F(InspectorSizing, FullScreenNeverResizesAndAWideningBeforeItStays) {
    request(true);
    ASSERT_EQ(window.contentWidth(), 1240);
    sizing.beginSystemLayoutTransition(window);
    window.fullScreen = true;
    sizing.endSystemLayoutTransition(window);
    // Both requests fall in full screen, so the one frame on record is still the widening from
    // before.
    request(false);
    request(true);
    EXPECT_EQ(window.frames.size(), 1u);

    sizing.beginSystemLayoutTransition(window);
    window.fullScreen = false;
    sizing.endSystemLayoutTransition(window);
    EXPECT_FALSE(sizing.state(window)->isInSystemLayoutTransition);
    // The widening made before full screen is no longer given back: 1240 stays, though the window
    // has left full screen.
    request(false);
    EXPECT_EQ(window.contentWidth(), 1240);
    EXPECT_EQ(window.frames.size(), 1u);

    // A request scheduled before a transition never runs.
    sizing.setInspectorVisible(true, window);
    // The request is still waiting when the transition starts, so the executor's turn sets no
    // frame.
    sizing.beginSystemLayoutTransition(window);
    executor.runUntilIdle();
    EXPECT_EQ(window.frames.size(), 1u);
}

TEST_F(InspectorSizing, MaximisedMinimisedOrForgottenWindowsAreLeftAlone) {
    window.zoomed = true;
    request(true);
    window.zoomed = false;
    window.minimised = true;
    request(false);
    request(true);
    EXPECT_TRUE(window.frames.empty());
    window.minimised = false;
    // Scheduled but not yet run when the window is forgotten; the turn that follows must neither
    // resize the window nor bring its state back.
    sizing.setInspectorVisible(false, window);
    sizing.forgetWindow(window);
    executor.runUntilIdle();
    EXPECT_TRUE(window.frames.empty());
    EXPECT_EQ(sizing.state(window), nullptr);
}

TEST(PrimaryWorkspaceWindowLayout, PlacesTheWindowInsideTheMarginWithTheMinimumCappedByTheArea) {
    struct Case {
        const char* name;
        QRectF screen;
        QRectF frame;
        QSizeF minimum;
        QRectF placed;
    };
    // The area is the screen less 12 on each side, so 1280 by 800 leaves 1256 by 776. The minimum
    // is a content size: in the first case 900 by 600 grows the frame to 900 by 628. On 800 by 500
    // the area is 776 by 476, and the minimum drops to 776 by 448 so that the title bar fits too.
    const std::vector<Case> cases{
        {"roomy screen, small window", QRectF(0, 0, 1920, 1080), QRectF(0, 0, 400, 300), QSizeF(900, 600), QRectF(12, 12, 900, 628)},
        {"window larger than the screen", QRectF(0, 0, 1280, 800), QRectF(200, 100, 1600, 1000), QSizeF(900, 600),
         QRectF(12, 12, 1256, 776)},
        {"area below 900 x 600", QRectF(0, 0, 800, 500), QRectF(50, 50, 900, 628), QSizeF(776, 476 - titleBar),
         QRectF(12, 12, 776, 476)},
        {"second screen", QRectF(1920, 0, 1920, 1080), QRectF(0, 0, 1240, 808), QSizeF(900, 600), QRectF(1932, 12, 1240, 808)},
    };
    for (const auto& c : cases) {
        FakeWindow window;
        window.frameValue = c.frame;
        PrimaryWorkspaceWindowLayout::apply(window, c.screen);
        EXPECT_EQ(window.minimum, c.minimum) << c.name;
        EXPECT_EQ(window.frameValue, c.placed) << c.name;
    }
}

// A new window (no saved frame) is centred in the area, clear of the edges, so that showing the
// inspector widens it; one the user put against two edges is still taken as snapped.
TEST(PrimaryWorkspaceWindowLayout, CentresANewWindowSoTheInspectorWidensIt) {
    TestExecutor executor;
    InspectorWindowSizingCoordinator sizing{executor};
    FakeWindow window;
    window.screen = QRectF(0, 0, 1920, 1080);
    window.frameValue = QRectF(0, 0, 1000, 700 + titleBar);
    PrimaryWorkspaceWindowLayout::apply(window, window.screen, PrimaryWorkspaceWindowLayout::Placement::centre);
    // (1920 - 1000) / 2 = 460 and (1080 - 728) / 2 = 176, too far from the edges to count as
    // snapped. Widened by 340 from there, the window can end at 1800, inside the limit of 1908.
    EXPECT_EQ(window.frameValue, QRectF(460, 176, 1000, 728));
    sizing.setInspectorVisible(true, window);
    executor.runUntilIdle();
    EXPECT_EQ(window.contentWidth(), 1340);
    EXPECT_EQ(window.frameValue.top(), 176);
    EXPECT_LE(window.frameValue.right(), 1920 - 12);

    // Larger than the area: centring still ends inside it.
    FakeWindow large;
    large.frameValue = QRectF(0, 0, 1600, 1000);
    PrimaryWorkspaceWindowLayout::apply(large, QRectF(0, 0, 1280, 800), PrimaryWorkspaceWindowLayout::Placement::centre);
    EXPECT_EQ(large.frameValue, QRectF(12, 12, 1256, 776));

    // The user then drags it against the top and left edges: snapped, left alone.
    window.frameValue = QRectF(0, 0, 1340, 728);
    // Left and top are both at 0, so the width of 1340 is kept instead of going back to 1000.
    sizing.setInspectorVisible(false, window);
    executor.runUntilIdle();
    EXPECT_EQ(window.frameValue, QRectF(0, 0, 1340, 728));
}

TEST(KORVELPrimaryWorkspaceWindow, EveryCloseAndOrderOutAnnouncesItselfButMinimisingDoesNot) {
    KORVELPrimaryWorkspaceWindow window;
    int announced = 0;
    window.closeRequested = [&](KORVELPrimaryWorkspaceWindow& closing) {
        EXPECT_EQ(&closing, &window);
        // Announced while the window is still there.
        EXPECT_TRUE(closing.isVisible());
        ++announced;
    };
    window.resize(900, 600);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.showMinimized();
    // Runs the event loop for a moment, so that an announcement caused by minimising would be
    // counted before the check.
    QTest::qWait(20);
    EXPECT_EQ(announced, 0);
    window.showNormal();
    window.orderOut();
    EXPECT_EQ(announced, 1);
    EXPECT_FALSE(window.isVisible());
    // Shown again before each further close, because the callback expects a visible window.
    window.show();
    window.close();
    EXPECT_EQ(announced, 2);
    window.show();
    window.performClose();
    EXPECT_EQ(announced, 3);
}
