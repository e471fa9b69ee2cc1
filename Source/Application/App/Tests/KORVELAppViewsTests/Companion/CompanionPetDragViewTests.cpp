/*
 * Checks how a look direction is computed from a point, and how the drag handle turns raw mouse
 * events into clicks, double clicks, window moves and gaze reports. The fixture's handle records
 * each callback in counters and lists, which the tests compare with the events sent. Two sources
 * of time are in play: the wait for a double click runs on the virtual executor, while gaze
 * throttling goes by the timestamps on the events. Clicks therefore need the executor advanced
 * before they show, and gaze reports do not.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QCoreApplication>
#include <QMouseEvent>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "Companion/CompanionLookDirection.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "Views/Companion/CompanionPetDragView.h"

using namespace korvel;
using namespace std::chrono_literals;

namespace {

// Sectors count clockwise from straight up. With 64 of them each spans 5.625 degrees, so a point
// to the right, at 90 degrees, is sector 16; with 16 sectors of 22.5 degrees it is 4. There is no
// direction for a count of 32, a coordinate that is not a number, a point on the bottom edge or a
// rectangle without width.
TEST(CompanionLookDirection, IndexFindsTheSectorOfAPointAroundTheCentreWithYGrowingDown) {
    const KORVELRect bounds{0, 0, 100, 100};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double x, y;
        KORVELRect rect;
        int count;
        std::optional<int> sector;
    };
    const std::vector<Case> cases{
        {50, 10, bounds, 64, 0},    {90, 50, bounds, 64, 16},  {90, 50, bounds, 16, 4},
        {50, 90, bounds, 64, 32},   {10, 50, bounds, 64, 48},  {50, 32.1, bounds, 64, std::nullopt},  // nearer than 18
        {50, 32, bounds, 64, 0},                                                                           // exactly 18
        {50, 10, bounds, 32, std::nullopt}, {nan, 10, bounds, 64, std::nullopt}, {50, 100, bounds, 64, std::nullopt},
        {50, 10, KORVELRect{0, 0, 0, 100}, 64, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(CompanionLookDirection::index(c.x, c.y, c.rect, c.count), c.sector) << c.x << "," << c.y << " of " << c.count;
}

// The handle over a 100 × 100 sprite in an offscreen window at (100, 100) that lets it place
// itself, with a double-click interval of 300 ms on the virtual clock.
class CompanionPetDragViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        window.resize(200, 200);
        window.move(100, 100);
        // The window is the parent and deletes the view, so the fixture keeps a plain pointer.
        view = new CompanionPetDragView(executor, &window);
        view->setGeometry(20, 20, 100, 100);
        view->setPlacesWindows(true);
        view->setDoubleClickInterval(300ms);
        view->apply(handle(16));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        QCoreApplication::processEvents();
    }

    // The callbacks write into this fixture, so a handle must not be used after the test object is
    // gone.
    CompanionPetDragHandle handle(int sectors) {
        return {QStringLiteral("NYLA"), sectors, [this] { ++clicks; }, [this] { ++doubleClicks; }, [this](double dx) { drags.push_back(dx); },
                [this](std::optional<int> sector) { looks.push_back(sector); }};
    }

    void mouse(QEvent::Type type, QPointF local, QPointF global, Qt::MouseButton button, Qt::MouseButtons buttons) {
        // Straight to the view: the application's delivery rounds global positions to whole points.
        QMouseEvent event(type, local, global, button, buttons, Qt::NoModifier);
        // QWidget declares event as protected while QObject has it public. The call is virtual, so
        // it still reaches the view's own handling.
        static_cast<QObject*>(view)->event(&event);
    }
    // A left press at `local`; the pointer then moves by `offset` in screen space and is released.
    void press(QPointF local = {50, 50}) {
        // The screen point of the press is kept, since the view moves with the window during a
        // drag and mapping again would count that movement twice.
        pressGlobal = view->mapToGlobal(local);
        pressLocal = local;
        mouse(QEvent::MouseButtonPress, local, pressGlobal, Qt::LeftButton, Qt::LeftButton);
    }
    // The offset is measured from the press, not from the previous move: drags of -20 and then -40
    // end 40 to the left, not 60.
    void drag(QPointF offset) { mouse(QEvent::MouseMove, pressLocal + offset, pressGlobal + offset, Qt::NoButton, Qt::LeftButton); }
    void release(QPointF offset = {}) {
        mouse(QEvent::MouseButtonRelease, pressLocal + offset, pressGlobal + offset, Qt::LeftButton, Qt::NoButton);
    }
    // The timestamp is set by hand because throttling reads it. No button is held, so these moves
    // are gaze and not a drag.
    void gaze(QEvent::Type type, QPointF local, quint64 time) {
        if (type == QEvent::Enter) {
            QEnterEvent event(local, local, view->mapToGlobal(local));
            event.setTimestamp(time);
            QCoreApplication::sendEvent(view, &event);
            return;
        }
        QMouseEvent event(QEvent::MouseMove, local, view->mapToGlobal(local), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        event.setTimestamp(time);
        QCoreApplication::sendEvent(view, &event);
    }
    void leave() {
        QEvent event(QEvent::Leave);
        QCoreApplication::sendEvent(view, &event);
    }

    // Declared before the window, so it is destroyed after the window and the view inside it,
    // which was built with a reference to it.
    TestExecutor executor;
    QWidget window;
    CompanionPetDragView* view = nullptr;
    QPointF pressGlobal, pressLocal;
    int clicks = 0;
    int doubleClicks = 0;
    std::vector<double> drags;
    // An empty entry records that the pointer left, as distinct from sector 0, straight up.
    std::vector<std::optional<int>> looks;
};

TEST_F(CompanionPetDragViewTest, APressMovedLessThanThreePointsIsAClickAfterTheIntervalAndThreeIsADrag) {
    press();
    release({2.9, 0});
    // 299 ms is just short of the 300 ms interval, in which a second press could still turn this
    // into a double click.
    executor.advance(299ms);
    EXPECT_EQ(clicks, 0);
    executor.advance(1ms);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(window.pos(), QPoint(100, 100));

    press();
    drag({3, 0});
    // The window follows during the move, before the release; the sideways distance is only looked
    // at once the drag has ended.
    EXPECT_EQ(window.pos(), QPoint(103, 100));
    release({3, 0});
    executor.advance(1s);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(drags, std::vector<double>{3});
}

TEST_F(CompanionPetDragViewTest, ADoubleClickIsReportedAloneAndAtOnce) {
    press();
    release();
    executor.advance(100ms);
    // Arrives 100 ms into the wait and must cancel the pending single click. The release that
    // follows must not start another one.
    mouse(QEvent::MouseButtonDblClick, pressLocal, pressGlobal, Qt::LeftButton, Qt::LeftButton);
    release();
    EXPECT_EQ(doubleClicks, 1);
    executor.advance(1s);
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(doubleClicks, 1);
}

TEST_F(CompanionPetDragViewTest, ADragMovesTheWindowAndReportsOnlyASidewaysMoveOfThreePointsOrMore) {
    press();
    drag({2, 50});
    release({2, 50});
    // The 50 points down make this a drag and move the window, but only 2 of them are sideways,
    // below the 3 that are reported.
    EXPECT_EQ(window.pos(), QPoint(102, 150));
    EXPECT_TRUE(drags.empty());

    press();
    drag({-20, 0});
    QCoreApplication::processEvents();  // the window system's word on the view's own move
    EXPECT_TRUE(view->hasGesture());
    drag({-40, 0});
    release({-40, 0});
    // The second drag starts from x 102, so 102 - 40 = 62. It is reported once, with its whole
    // distance of -40.
    EXPECT_EQ(window.pos(), QPoint(62, 150));
    EXPECT_EQ(drags, std::vector<double>{-40});
    executor.advance(1s);
    EXPECT_EQ(clicks, 0);
}

TEST_F(CompanionPetDragViewTest, ClicksReleasedOutsideHiddenOrCancelledReportNothing) {
    // Pressed at x 99 and released at 101, outside the 100-point-wide view. The 2 points are too
    // few for a drag, so only the release position can rule out the click.
    press({99, 50});
    release({2, 0});  // past the right edge
    executor.advance(1s);
    EXPECT_EQ(clicks, 0);
    press();
    view->hide();  // before the release
    release();
    executor.advance(1s);
    EXPECT_EQ(clicks, 0);
    view->show();
    press();
    release();
    // Here the click was already complete and only waiting for its interval, so hiding must drop
    // the pending report too.
    window.hide();  // while the click waits
    executor.advance(1s);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    press();
    window.move(300, 300);  // the screen fit, say
    QCoreApplication::processEvents();
    // A move the view did not make itself ends the gesture, unlike its own move in the test
    // before. Otherwise the next drag would pull the window back from its new place.
    EXPECT_FALSE(view->hasGesture());
    drag({10, 0});
    release({10, 0});
    executor.advance(1s);
    EXPECT_EQ(clicks, 0);
    EXPECT_TRUE(drags.empty());
    EXPECT_EQ(window.pos(), QPoint(300, 300));
}

TEST_F(CompanionPetDragViewTest, WithoutWindowPlacementADragReportsNothing) {
    view->setPlacesWindows(false);
    press();
    drag({-40, 0});
    // Crossing the drag distance ends the gesture at once when the view may not place the window,
    // so the release counts as neither drag nor click.
    EXPECT_FALSE(view->hasGesture());
    release({-40, 0});
    executor.advance(1s);
    EXPECT_TRUE(drags.empty());
    EXPECT_EQ(clicks, 0);
}

TEST_F(CompanionPetDragViewTest, ToAccessibilityItIsAButtonNamedByTheCharacterWhosePressIsTheClick) {
    EXPECT_EQ(view->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(view->hasMouseTracking());
    EXPECT_EQ(view->cursor().shape(), Qt::OpenHandCursor);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(view);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Button);
    EXPECT_EQ(accessible->text(QAccessible::Name), "NYLA");
    EXPECT_EQ(accessible->text(QAccessible::Help), "Click to show or hide NYLA\u2019s message and response panels. Drag to move NYLA.");
    ASSERT_NE(accessible->actionInterface(), nullptr);
    // No time is advanced afterwards: an accessibility press cannot become a double click, so it
    // reports without the wait.
    accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(clicks, 1);

    CompanionPetDragHandle silent;
    silent.name = QStringLiteral("Bo");
    view->apply(silent);
    // Without a click callback there is nothing to perform, and the press says so by returning
    // false.
    EXPECT_FALSE(view->accessibilityPerformPress());
    EXPECT_EQ(view->help(), "Click to show or hide Bo\u2019s message and response panels. Drag to move Bo.");
}

TEST_F(CompanionPetDragViewTest, TheCoarseGazeChangesAtMostEvery75MillisecondsExceptOnEntry) {
    const QPointF up(50, 5), right(95, 50), down(50, 95);
    gaze(QEvent::Enter, up, 1000);
    gaze(QEvent::MouseMove, right, 1050);  // too soon
    EXPECT_EQ(looks, (std::vector<std::optional<int>>{0}));
    gaze(QEvent::Enter, right, 1060);  // an entry always counts
    // 1135 is exactly 75 ms after the entry at 1060, so the limit itself is already enough. The
    // move at 1050 came only 50 ms after the first entry and was dropped.
    gaze(QEvent::MouseMove, down, 1135);
    EXPECT_EQ(looks, (std::vector<std::optional<int>>{0, 4, 8}));
    leave();
    // The second leave finds no direction to clear, so it adds no further empty entry.
    leave();
    EXPECT_EQ(looks, (std::vector<std::optional<int>>{0, 4, 8, std::nullopt}));
}

TEST_F(CompanionPetDragViewTest, TheFineGazeIsNotThrottledAndANewSectorCountForgetsTheLastDirection) {
    gaze(QEvent::Enter, {50, 5}, 1000);
    // Sector numbers mean different angles under another count, so the last one is forgotten,
    // without a report. That is why the same point yields 0 a second time at 1010.
    view->apply(handle(64));
    EXPECT_EQ(view->lastLookDirection(), std::nullopt);
    EXPECT_EQ(looks, (std::vector<std::optional<int>>{0}));
    gaze(QEvent::MouseMove, {50, 5}, 1010);
    // Only 50 ms after the previous report, which the coarse gaze would drop; with 64 sectors it
    // goes through as 16.
    gaze(QEvent::MouseMove, {95, 50}, 1060);
    EXPECT_EQ(looks, (std::vector<std::optional<int>>{0, 0, 16}));
}

}  // namespace
