#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QPushButton>
#include <QStyleOption>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include "Support/Artifacts.h"
#include "Views/Appearance/KORVELFocusRingStyle.h"

namespace korvel {
namespace {

constexpr QRgb ring = qRgb(255, 0, 170);

// Whether the middle of the top edge of `area` in `image` carries the ring, both pixel rows deep.
bool topEdgeIsRing(const QImage& image, const QRect& area) {
    const int x = area.center().x();
    return image.pixel(x, area.top()) == ring && image.pixel(x, area.top() + 1) == ring;
}

TEST(KORVELFocusRingStyle, TheRingShowsOnlyWhenTheKeyboardMovedTheFocus) {
    ASSERT_NE(dynamic_cast<const KORVELFocusRingStyle*>(QApplication::style()), nullptr);
    QWidget window;
    QPalette palette = window.palette();
    palette.setColor(QPalette::Highlight, QColor::fromRgb(ring));
    window.setPalette(palette);
    auto* layout = new QVBoxLayout(&window);
    auto* button = new QPushButton("Open", &window);
    auto* box = new QCheckBox("Keep a copy", &window);
    layout->addWidget(button);
    layout->addWidget(box);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    // Focus given by a click shows the style's own look, without the ring.
    button->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(button->hasFocus());
    EXPECT_FALSE(topEdgeIsRing(button->grab().toImage(), button->rect()));

    // Tab moves it by keyboard: the check box's indicator, then the button, carry the ring.
    QTest::keyClick(&window, Qt::Key_Tab);
    ASSERT_TRUE(box->hasFocus());
    const QImage boxImage = box->grab().toImage();
    QStyleOptionButton option;
    option.initFrom(box);
    EXPECT_TRUE(KORVELFocusRingStyle::showsFocusRing(option));
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    bool ringNearIndicator = false;
    for (int y = 0; y <= indicator.top() + 1 && !ringNearIndicator; ++y) {
        ringNearIndicator = boxImage.pixel(indicator.center().x(), y) == ring;
    }
    EXPECT_TRUE(ringNearIndicator);
    QTest::keyClick(&window, Qt::Key_Tab);
    ASSERT_TRUE(button->hasFocus());
    EXPECT_TRUE(topEdgeIsRing(button->grab().toImage(), button->rect()));
    test::saveGrab(window, "focus-ring-after-tab");

    // A disabled control never shows it.
    option.initFrom(button);
    option.state &= ~QStyle::State_Enabled;
    EXPECT_FALSE(KORVELFocusRingStyle::showsFocusRing(option));
}

}  // namespace
}  // namespace korvel
