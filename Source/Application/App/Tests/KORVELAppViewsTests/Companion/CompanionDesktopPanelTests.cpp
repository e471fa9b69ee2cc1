/*
 * Checks on a real widget that the companion's panel shows without activating itself, and that
 * closing it is a request handed to its owner. An ordinary close is refused and calls the closure
 * given at construction, while closeForShutdown() takes the panel off screen without calling it.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>

#include "Views/Companion/CompanionDesktopPanel.h"

namespace korvel {
namespace {

TEST(CompanionDesktopPanel, FloatsAsAFramelessToolWindowThatShowsWithoutActivatingYetTakesKeys) {
    CompanionDesktopPanel panel(new QLabel(QStringLiteral("content")), Qt::black, [] {});
    const Qt::WindowFlags flags = panel.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::Tool));
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    // The composer inside must take keys, and the window manager must still place it.
    EXPECT_FALSE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_FALSE(flags.testFlag(Qt::X11BypassWindowManagerHint));
    EXPECT_TRUE(panel.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(panel.testAttribute(Qt::WA_AlwaysShowToolTips));
    // No X11 here: the platform composites, so the panel is see-through.
    EXPECT_TRUE(panel.isTranslucent());
    EXPECT_TRUE(panel.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(panel.objectName(), QStringLiteral("korvel.tessary.companion.desktop"));
    EXPECT_EQ(panel.size(), QSize(560, 400));

    panel.orderFront();
    // Sizes are final once the window is exposed, so the content's geometry is compared after this
    // wait.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    // The frame equals the content.
    EXPECT_EQ(panel.content()->geometry(), panel.rect());
}

TEST(CompanionDesktopPanel, RefusesToCloseAndSaysSoUntilShutdownClosesIt) {
    int requests = 0;
    CompanionDesktopPanel panel(new QWidget, Qt::black, [&] { ++requests; });
    int frames = 0;
    QObject::connect(&panel, &CompanionDesktopPanel::frameChanged, [&] { ++frames; });
    panel.orderFront();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    EXPECT_FALSE(panel.close());
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(panel.isVisible());

    const int before = frames;
    panel.move(panel.pos() + QPoint(40, 0));
    // Counted straight after move(), with no events run in between. It is a minimum, as one move
    // may be reported more than once.
    EXPECT_GT(frames, before);

    panel.closeForShutdown();
    EXPECT_FALSE(panel.isVisible());
    // Still the one request from the refused close above: a shutdown asks nobody.
    EXPECT_EQ(requests, 1);
}

}  // namespace
}  // namespace korvel
