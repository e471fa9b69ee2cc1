/*
 * Drives the round Companion window buttons through real Qt events and checks their hover labels,
 * accessibility texts, click area and the waveform drawing. Most cases build buttons as children
 * of one window, show it, send Enter or Leave to a button, and then advance a virtual executor
 * clock, so label delays are tested without real waiting. Label checks depend on that order: the
 * window has to be exposed before the hover, and the clock moved before the label is read.
 * Accessibility is read from a window that is not shown at all. Two cases also save pictures of
 * the widgets.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QCoreApplication>
#include <QExposeEvent>
#include <QGridLayout>
#include <QMouseEvent>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "KORVELPlatform/Async/TestExecutor.h"
#include "Support/Artifacts.h"
#include "Views/Companion/CompanionVoiceChatControls.h"
#include "Views/Companion/CompanionVoiceChatWaveform.h"
#include "Views/Companion/CompanionWindowButtons.h"
#include "Views/Shell/SymbolIcon.h"

using namespace korvel;
using namespace std::chrono_literals;

namespace {

// Buttons in an offscreen 360 × 240 window, their hover labels on the virtual clock.
class CompanionWindowButtonsTest : public ::testing::Test {
protected:
    // Has to return void because ASSERT_TRUE leaves with a plain return. A failure here ends only
    // this helper, so the calling test runs on with the failure recorded.
    void showWindow() {
        window.resize(360, 240);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    // sendEvent delivers at once instead of queueing, so the button has handled the event when
    // this returns and the next line can check the effect. It also makes the real mouse position
    // irrelevant.
    static void send(QWidget& widget, QEvent::Type type) {
        QEvent event(type);
        QCoreApplication::sendEvent(&widget, &event);
    }

    // Declared before the window and therefore destroyed after it. The buttons are children of the
    // window and were built with this executor, so it has to outlive them.
    TestExecutor executor;
    QWidget window;
};

// Pins the hover delay between two clock readings and checks that both Leave and a state change
// take the label away without any further clock movement.
TEST_F(CompanionWindowButtonsTest, ALabelShowsOnlyAfterThePointerRestedAndHidesAtOnceWhenItLeaves) {
    auto* voice = new CompanionVoiceChatButton(executor, false, 8, {}, &window);
    voice->move(200, 150);
    showWindow();
    CompanionHoverLabel& label = *voice->hoverLabel();
    EXPECT_EQ(label.text(), "Voice Chat");

    send(*voice, QEvent::Enter);
    // No label at 300 ms and a label at 350 ms: the delay is longer than the first and no longer
    // than the second. Changing it outside that range breaks this test and the others that advance
    // by 350 ms.
    executor.advance(300ms);
    EXPECT_FALSE(label.isVisible());
    executor.advance(50ms);
    ASSERT_TRUE(label.isVisible());
    // The label belongs to the window, not to the button, so it can lie outside the button's own
    // rectangle. Being transparent to the mouse, it takes no pointer events from what lies under
    // it.
    EXPECT_EQ(label.parentWidget(), &window);
    EXPECT_TRUE(label.testAttribute(Qt::WA_TransparentForMouseEvents));
    send(*voice, QEvent::Leave);
    EXPECT_FALSE(label.isVisible());

    // Leaving and coming back starts the wait again; the first one shows nothing.
    send(*voice, QEvent::Enter);
    // By the check below, 400 ms have passed since the first Enter but only 200 ms since the
    // second. A wait that survived the Leave would show the label there. Another 150 ms completes
    // 350 ms for the second hover.
    executor.advance(200ms);
    send(*voice, QEvent::Leave);
    send(*voice, QEvent::Enter);
    executor.advance(200ms);
    EXPECT_FALSE(label.isVisible());
    executor.advance(150ms);
    EXPECT_TRUE(label.isVisible());

    // A new state is a new text: the label goes until the next hover.
    voice->setActive(true);
    EXPECT_EQ(label.text(), "End voice chat");
    EXPECT_FALSE(label.isVisible());
}

// Separates two kinds of window event: an expose while the window stays visible keeps the label,
// while minimising or hiding the window removes it.
TEST_F(CompanionWindowButtonsTest, TheWindowGoingAwayHidesALabelButAnExposeChangeOfAVisibleWindowDoesNot) {
    auto* settings = new CompanionSettingsWindowButton(executor, 8, {}, &window);
    settings->move(40, 150);
    showWindow();
    CompanionHoverLabel& label = *settings->hoverLabel();
    // 400 ms is past the 350 ms by which a label shows. No Leave is sent between the hovers, so a
    // second Enter has to be enough to bring the label back.
    const auto hover = [&] {
        send(*settings, QEvent::Enter);
        executor.advance(400ms);
    };
    hover();
    ASSERT_TRUE(label.isVisible());
    // Sent to the QWindow rather than the widget, since expose events are delivered there.
    // windowHandle() is usable here because showing the window has created the native window.
    QExposeEvent expose(QRegion(0, 0, 10, 10));
    QCoreApplication::sendEvent(window.windowHandle(), &expose);
    EXPECT_TRUE(label.isVisible());

    window.setWindowState(Qt::WindowMinimized);
    // isVisible() is false for any child of a hidden window, whatever the child's own state, so
    // these checks ask isLabelVisible() instead.
    EXPECT_FALSE(label.isLabelVisible());
    window.setWindowState(Qt::WindowNoState);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    hover();
    ASSERT_TRUE(label.isVisible());
    window.hide();
    EXPECT_FALSE(label.isLabelVisible());

    // A hover that starts while the window is away waits for nothing.
    send(*settings, QEvent::Enter);
    // A full second is far beyond the delay, so a wait started by this Enter would have ended by
    // now.
    executor.advance(1s);
    EXPECT_FALSE(label.isLabelVisible());
}

// Checks label text and position for each kind of button, one hover at a time. The send, pause and
// exit buttons take no clearance argument and are expected to use 8.
TEST_F(CompanionWindowButtonsTest, EachLabelSitsItsClearanceAboveTheButtonOnItsEdge) {
    auto* voice = new CompanionVoiceChatButton(executor, false, 12, {}, &window);
    auto* spoken = new CompanionVoiceChatSendButton(executor, {}, &window);
    auto* pause = new CompanionVoiceChatPauseButton(executor, false, {}, &window);
    auto* resume = new CompanionVoiceChatPauseButton(executor, true, {}, &window);
    auto* sessions = new CompanionSessionWindowButton(executor, std::nullopt, CompanionHoverLabelEdge::trailing, 6, {}, &window);
    auto* sessionsLeading = new CompanionSessionWindowButton(executor, std::nullopt, CompanionHoverLabelEdge::leading, 6, {}, &window);
    auto* settings = new CompanionSettingsWindowButton(executor, 10, {}, &window);
    auto* exit = new CompanionExitApplicationButton(executor, {}, &window);
    // The text is both the expected label and the message that tells which case failed.
    struct Case {
        CompanionCircularButton* button;
        const char* text;
        CompanionHoverLabelEdge edge;
        int clearance;
    };
    using Edge = CompanionHoverLabelEdge;
    const std::vector<Case> cases{
        {voice, "Voice Chat", Edge::trailing, 12},     {spoken, "Send spoken turn", Edge::trailing, 8},
        {pause, "Pause voice chat", Edge::trailing, 8}, {resume, "Resume voice chat", Edge::trailing, 8},
        {sessions, "Sessions", Edge::trailing, 6},      {sessionsLeading, "Sessions", Edge::leading, 6},
        {settings, "Settings", Edge::leading, 10},      {exit, "Exit KORVEL", Edge::leading, 8},
    };
    // The buttons share two positions, x 110 and x 210, and overlap. That does no harm, as events
    // go straight to the chosen button. A top of 180 leaves room for the labels above.
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i].button->move(110 + static_cast<int>(i % 2) * 100, 180);
    showWindow();
    for (const Case& c : cases) {
        CompanionCircularButton& button = *c.button;
        EXPECT_EQ(button.size(), QSize(44, 44)) << c.text;
        send(button, QEvent::Enter);
        executor.advance(350ms);
        CompanionHoverLabel& label = *button.hoverLabel();
        ASSERT_TRUE(label.isVisible()) << c.text;
        EXPECT_EQ(label.text(), c.text);
        // QRect::bottom() is the last row inside the rectangle, hence the + 1. With the button's
        // top at 180 and a clearance of 12, the label's last row is 167 and 168 is the first free
        // one. Both rectangles are in window coordinates because both widgets are children of the
        // window.
        EXPECT_EQ(label.geometry().bottom() + 1, button.geometry().top() - c.clearance) << c.text;
        if (c.edge == Edge::leading) {
            EXPECT_EQ(label.geometry().left(), button.geometry().left()) << c.text;
        } else {
            // Both sides use the same inclusive right(), so no correction is needed: a 44 wide
            // button at x 110 ends at 153, and so must its label.
            EXPECT_EQ(label.geometry().right(), button.geometry().right()) << c.text;
        }
        // Taken before the Leave below, while the label is still up.
        if (c.button == settings) test::saveGrab(window, "companion-hover-label");
        send(button, QEvent::Leave);
    }
}

// Compares what assistive technology reads from each button with a table. The window is never
// shown, so these texts have to be ready as soon as a button is constructed.
TEST_F(CompanionWindowButtonsTest, AccessibilityReadsNameValueHintAndIdentifier) {
    auto* start = new CompanionVoiceChatButton(executor, false, 8, {}, &window);
    auto* end = new CompanionVoiceChatButton(executor, true, 8, {}, &window);
    // This local hides the fixture's send() helper for the rest of the test, so no hover events
    // can be sent here by that name.
    auto* send = new CompanionVoiceChatSendButton(executor, {}, &window);
    auto* pause = new CompanionVoiceChatPauseButton(executor, false, {}, &window);
    auto* resume = new CompanionVoiceChatPauseButton(executor, true, {}, &window);
    auto* attention = new CompanionSessionWindowButton(executor, QStringLiteral("Model download failed"), CompanionHoverLabelEdge::trailing, 8,
                                                       {}, &window);
    auto* sessions = new CompanionSessionWindowButton(executor, std::nullopt, CompanionHoverLabelEdge::trailing, 8, {}, &window);
    auto* settings = new CompanionSettingsWindowButton(executor, 8, {}, &window);
    auto* exit = new CompanionExitApplicationButton(executor, {}, &window);
    // An empty value or hint is an expectation too: the accessible text has to be empty, not
    // merely unchecked.
    struct Case {
        CompanionCircularButton* button;
        QString name, value, hint, identifier;
    };
    const std::vector<Case> cases{
        {start, "Use voice chat", "", "", "companion-start-voice-chat"},
        {end, "End voice chat", "", "", "companion-end-voice-chat"},
        {send, "Send spoken turn", "", "Finish recognition and send the current spoken turn without waiting for silence",
         "companion-send-spoken-turn"},
        {pause, "Pause voice chat", "Running", "Pause listening and spoken replies without ending this voice chat", "companion-pause-voice-chat"},
        {resume, "Resume voice chat", "Paused", "Continue this voice chat from its paused turn", "companion-resume-voice-chat"},
        {attention, "Sessions", "Model download failed", "Show or hide Sessions to review the status", "companion-show-session-window"},
        {sessions, "Sessions", "", "Show or hide KORVEL\u2019s Session window", "companion-show-session-window"},
        {settings, "Settings", "", "Show or hide KORVEL\u2019s Settings window", "companion-toggle-settings-window"},
        {exit, "Exit KORVEL", "", "Quit KORVEL", "companion-exit-korvel"},
    };
    for (const Case& c : cases) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(c.button);
        ASSERT_NE(accessible, nullptr) << c.name.toStdString();
        EXPECT_EQ(accessible->role(), QAccessible::Button);
        EXPECT_EQ(accessible->text(QAccessible::Name), c.name);
        EXPECT_EQ(accessible->text(QAccessible::Value), c.value) << c.name.toStdString();
        EXPECT_EQ(accessible->text(QAccessible::Description), c.hint) << c.name.toStdString();
        EXPECT_EQ(c.button->objectName(), c.identifier);
    }
    EXPECT_TRUE(attention->showsBadge());
    EXPECT_FALSE(sessions->showsBadge());
    // Clearing the attention on a living button has to remove the badge and the accessible value
    // together. Both were set through the constructor.
    attention->setAttention(std::nullopt);
    EXPECT_FALSE(attention->showsBadge());
    EXPECT_EQ(QAccessible::queryAccessibleInterface(attention)->text(QAccessible::Value), "");

    int presses = 0;
    auto* pressed = new CompanionExitApplicationButton(executor, [&] { ++presses; }, &window);
    // Presses through the accessibility action instead of the mouse. The count is checked without
    // moving the clock, so the callback has to run within doAction.
    QAccessible::queryAccessibleInterface(pressed)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(presses, 1);
}

// Covers the round hit area first, then the border and fading rules that differ between the button
// kinds.
TEST_F(CompanionWindowButtonsTest, OnlyTheCircleTakesClicksAndOnlyTheVoiceChatControlsFadeWhenDisabled) {
    int presses = 0;
    auto* exit = new CompanionExitApplicationButton(executor, [&] { ++presses; }, &window);
    showWindow();
    // The button is 44 wide, so its circle has centre (22, 22) and radius 22. The point (2, 2) is
    // about 28.3 away from that centre: inside the widget's rectangle but outside the circle.
    QTest::mouseClick(exit, Qt::LeftButton, {}, QPoint(2, 2));  // the corner, outside the circle
    EXPECT_EQ(presses, 0);
    QTest::mouseClick(exit, Qt::LeftButton, {}, QPoint(22, 22));
    EXPECT_EQ(presses, 1);

    // The voice chat button's border shows only while a chat runs.
    CompanionVoiceChatButton voice(executor, false, 8, {});
    EXPECT_FALSE(voice.showsBorder());
    voice.setActive(true);
    EXPECT_TRUE(voice.showsBorder());
    EXPECT_TRUE(voice.fadesWhenDisabled());
    EXPECT_FALSE(exit->fadesWhenDisabled());
}

// Needs no fixture, as path() is static and works on a plain rectangle. Each bar has to come out
// as its own subpath, in order from left to right, for the indexes below to match.
TEST(CompanionVoiceChatWaveform, FiveBarsFillTheWidthAtTheirShareOfTheHeight) {
    const QList<QPolygonF> bars = CompanionVoiceChatWaveform::path(QRectF(0, 0, 25, 24)).toSubpathPolygons();
    ASSERT_EQ(bars.size(), 5);
    // Five bars of width 3 and four gaps of 2.5 make 15 + 10 = 25, the full width. Each start is
    // therefore 5.5 after the one before.
    const std::vector<double> xs{0, 5.5, 11, 16.5, 22};
    const std::vector<double> shares{0.42, 0.75, 1, 0.67, 0.42};
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const QRectF bar = bars[static_cast<qsizetype>(i)].boundingRect();
        EXPECT_NEAR(bar.left(), xs[i], 1e-9) << i;
        EXPECT_NEAR(bar.width(), 3, 1e-9) << i;
        // The first bar is 0.42 × 24 = 10.08 high and centred on 12, so it runs from 6.96 to
        // 17.04.
        EXPECT_NEAR(bar.height(), shares[i] * 24, 1e-9) << i;
        EXPECT_NEAR(bar.center().y(), 12, 1e-9) << i;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A zero width, a negative height and a NaN width all have to give an empty path. NaN compares
    // false with everything, so a test such as width <= 0 alone would let it through.
    for (const QRectF& empty : {QRectF(0, 0, 0, 24), QRectF(0, 0, 25, -1), QRectF(0, 0, nan, 24)})
        EXPECT_TRUE(CompanionVoiceChatWaveform::path(empty).isEmpty());
}

// Saves a picture of all buttons, with the enabled ones in the first row and the disabled ones in
// the second. Apart from the exposure wait it asserts nothing itself.
TEST_F(CompanionWindowButtonsTest, EveryButtonInEveryStateEnabledAndDisabled) {
    auto* grid = new QGridLayout(&window);
    grid->setSpacing(10);
    // Factories rather than finished widgets, because a widget can sit in just one grid cell and
    // each row needs its own. They are made without a parent; adding them to the grid hands them
    // to the window.
    const std::vector<std::function<CompanionCircularButton*()>> makers{
        [&] { return new CompanionVoiceChatButton(executor, false, 8, {}); },
        [&] { return new CompanionVoiceChatButton(executor, true, 8, {}); },
        [&] { return new CompanionVoiceChatSendButton(executor, {}); },
        [&] { return new CompanionVoiceChatPauseButton(executor, false, {}); },
        [&] { return new CompanionVoiceChatPauseButton(executor, true, {}); },
        [&] { return new CompanionSessionWindowButton(executor, std::nullopt, CompanionHoverLabelEdge::trailing, 8, {}); },
        [&] { return new CompanionSessionWindowButton(executor, QStringLiteral("Needs review"), CompanionHoverLabelEdge::trailing, 8, {}); },
        [&] { return new CompanionSettingsWindowButton(executor, 8, {}); },
        [&] { return new CompanionExitApplicationButton(executor, {}); },
    };
    for (int row = 0; row < 2; ++row) {
        for (std::size_t column = 0; column < makers.size(); ++column) {
            CompanionCircularButton* button = makers[column]();
            button->setEnabled(row == 0);
            grid->addWidget(button, row, static_cast<int>(column));
        }
    }
    window.setStyleSheet(QStringLiteral("background: #8a9bb0;"));
    // The size hint comes from the grid, so it is read only after all buttons have been added.
    window.resize(window.sizeHint());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    test::saveGrab(window, "companion-buttons");
}

}  // namespace
