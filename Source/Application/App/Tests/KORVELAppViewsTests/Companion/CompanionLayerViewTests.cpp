/*
 * Checks how a sprite layer tree is painted, by counting a view's paints and by reading pixels
 * from grabbed or hand-painted pictures. The view and its layers share one virtual clock, so a
 * test sets an animation's time exactly by advancing it. The paint tests let the window be exposed
 * first, flush pending events, advance the clock and compare the count with the steps that time
 * should hold. The pixel tests build small sheets of plain colour, so an expected colour or row
 * follows from simple arithmetic.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QColor>
#include <QImage>
#include <QTest>

#include <chrono>
#include <memory>
#include <vector>

#include "Companion/OskaSpriteManifest.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "Support/Artifacts.h"
#include "Support/PaintCounter.h"
#include "Views/Companion/CompanionLayer.h"
#include "Views/Companion/CompanionLayerPainter.h"
#include "Views/Companion/CompanionLayerView.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Animation = CompanionKeyframeAnimation;

// An opaque sheet of `rows` rows, each one colour of `colours` from the top.
CompanionLayerImage sheet(const std::vector<QColor>& colours, int width = 4, int rowHeight = 4) {
    // Pixels are four bytes each in the order red, green, blue, alpha, with no padding between
    // rows. Three colours at the default size give a 4 × 12 image with 16 bytes a row, 192 bytes
    // in all.
    auto image = std::make_shared<CompanionSpriteImage>();
    image->width = width;
    image->height = rowHeight * static_cast<int>(colours.size());
    image->bytesPerRow = 4 * width;
    for (const QColor& colour : colours) {
        for (int i = 0; i < width * rowHeight; ++i) {
            image->pixels.insert(image->pixels.end(), {static_cast<std::uint8_t>(colour.red()), static_cast<std::uint8_t>(colour.green()),
                                                       static_cast<std::uint8_t>(colour.blue()), 255});
        }
    }
    return image;
}

using test::PaintCounter;

// A 192 × 208 view on a virtual clock with one sprite layer covering it.
class CompanionLayerViewTest : public ::testing::Test {
public:
    // Declared before the view and the sprite because both are built from it, and members are
    // destroyed in reverse order, so the clock outlives them.
    TestExecutor clock;
    CompanionLayerView view{clock};
    std::shared_ptr<CompanionLayer> sprite = CompanionLayer::make(clock, "sprite");
    PaintCounter paints;

    CompanionLayerViewTest() {
        view.resize(192, 208);
        sprite->setFrame(QRectF(0, 0, 192, 208));
        sprite->setContents(sheet({Qt::red, Qt::green, Qt::blue}));
        view.layer()->addSublayer(sprite);
        view.installEventFilter(&paints);
    }

    // A failed ASSERT leaves only this helper, not the test that called it.
    void showExposed() {
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        QApplication::processEvents();
    }

    // Lets the view paint what changed, then counts the paints of the next `span` of virtual time.
    int paintsOver(Executor::Clock::duration span) {
        // Paints still pending from showing the view or changing a layer are delivered here,
        // before the count is cleared, so they are not charged to the span.
        QApplication::processEvents();
        paints.count = 0;
        clock.advance(span);
        QApplication::processEvents();
        return paints.count;
    }
};

// The first cell is repeated at the end, so the loop closes on the picture it began with. One
// round takes 1.01 s, which the spans in the test below are multiples of.
Animation waitingLoop() {
    const OskaSpriteManifest& manifest = OskaSpriteManifest::bundled();
    std::vector<CompanionUnitRect> cells = manifest.frames(CompanionAnimation::waiting);
    cells.push_back(cells.front());
    Animation animation;
    animation.values = cells;
    animation.keyTimes = manifest.keyTimes(CompanionAnimation::waiting);
    animation.duration = 1.01;
    animation.repeatsForever = true;
    return animation;
}

TEST_F(CompanionLayerViewTest, RepaintsAtEachStepOfADiscreteLoopOnlyWhileItCanBeSeen) {
    showExposed();
    ASSERT_TRUE(sprite->addAnimation("frames", waitingLoop()));
    // 10100 ms is ten rounds of 1.01 s, and six changes a round make 60 paints. One either way is
    // allowed for the ends of the span.
    const int shown = paintsOver(10100ms);
    EXPECT_GE(shown, 59);
    EXPECT_LE(shown, 61);
    ASSERT_TRUE(clock.nextDeadline().has_value()) << "the loop goes on";

    // Hiding has to disarm the timer itself, not just suppress painting: the clock must hold no
    // deadline, or a hidden companion would keep waking the program.
    view.hide();
    EXPECT_FALSE(clock.nextDeadline().has_value());
    EXPECT_EQ(paintsOver(10100ms), 0);

    // A minimised window counts as shown to Qt but cannot be seen, so this covers a case the hide
    // above does not.
    view.showMinimized();
    QApplication::processEvents();
    EXPECT_EQ(paintsOver(10100ms), 0);
    EXPECT_FALSE(clock.nextDeadline().has_value());

    view.showNormal();
    QApplication::processEvents();
    EXPECT_TRUE(clock.nextDeadline().has_value()) << "visible again, it animates again";
    EXPECT_GE(paintsOver(1010ms), 6);

    sprite->removeAllAnimations();
    QApplication::processEvents();
    EXPECT_FALSE(clock.nextDeadline().has_value()) << "nothing animates, nothing is armed";
}

TEST_F(CompanionLayerViewTest, RepaintsALinearAnimationEverySixtiethOfASecondWhileItRuns) {
    showExposed();
    Animation sway;
    // The layer widens by one percent and returns, so each frame differs slightly and a linear
    // animation has no still steps to skip.
    sway.values = std::vector<QTransform>{QTransform(), QTransform::fromScale(1.01, 1), QTransform()};
    sway.keyTimes = {0, 0.5, 1};
    sway.duration = 2.4;
    sway.calculation = Animation::Calculation::linear;
    ASSERT_TRUE(sprite->addAnimation("sway", sway));
    // 2.4 s at 60 frames a second is 144 paints, with one either way allowed. The animation does
    // not repeat, so no deadline may be left afterwards.
    const int shown = paintsOver(2400ms);
    EXPECT_GE(shown, 143);
    EXPECT_LE(shown, 145);
    EXPECT_FALSE(clock.nextDeadline().has_value());
    EXPECT_EQ(paintsOver(5s), 0);
}

TEST_F(CompanionLayerViewTest, FadesFromThePictureBeforeTheChangeToTheNewOne) {
    const QColor before(200, 40, 10);
    const QColor after(20, 100, 240);
    sprite->setContents(sheet({before}));
    showExposed();
    // The transition is added before the contents change, so that the fade starts from the old
    // picture. In the opposite order the old picture would already be gone.
    ASSERT_TRUE(sprite->addAnimation("handoff", CompanionFadeTransition{0.08}));
    sprite->setContents(sheet({after}));

    // Each call renders the view afresh at the clock's present time and reads the centre of the
    // 192 × 208 view.
    const auto pixel = [&] { return view.grab().toImage().pixelColor(96, 104); };
    EXPECT_EQ(pixel(), before);
    clock.advance(40ms);
    // 40 ms is half of the 0.08 s fade, so the colour should be near (110, 70, 125), the mean of
    // both pictures.
    const QColor halfway = pixel();
    EXPECT_NEAR(halfway.red(), (before.red() + after.red()) / 2, 2);
    EXPECT_NEAR(halfway.green(), (before.green() + after.green()) / 2, 2);
    EXPECT_NEAR(halfway.blue(), (before.blue() + after.blue()) / 2, 2);
    // Mixing must keep the layer opaque. Drawing both pictures at half opacity, one over the
    // other, would leave an alpha of about 191.
    EXPECT_EQ(halfway.alpha(), 255);
    clock.advance(40ms);
    EXPECT_EQ(pixel(), after);
    EXPECT_FALSE(sprite->hasAnimation("handoff"));
}

// On a picture of two device pixels a point the fade mixes every device pixel of the layer, and
// no other.
TEST_F(CompanionLayerViewTest, AFadeAtTwoDevicePixelsAPointMixesExactlyTheLayersPixels) {
    const QColor before(200, 40, 10);
    const QColor after(20, 100, 240);
    const auto layer = CompanionLayer::make(clock, "part");
    layer->setFrame(QRectF(10, 10, 50, 40));
    layer->setContents(sheet({before}));
    ASSERT_TRUE(layer->addAnimation("handoff", CompanionFadeTransition{0.08}));
    layer->setContents(sheet({after}));

    // 160 × 120 device pixels at a ratio of 2 make a picture of 80 × 60 points.
    QImage picture(160, 120, QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(2);
    picture.fill(Qt::transparent);
    CompanionLayerPainter painter;
    QPainter device(&picture);
    // The transform turns the upward y axis into the painter's downward one: y becomes 60 - y, so
    // the layer's 10 to 50 maps to 50 to 10. The time is passed in, so the clock itself need not
    // move to reach the middle of the fade.
    painter.paint(device, *layer, QTransform(1, 0, 0, -1, 0, 60), clock.now() + 40ms);
    device.end();

    // The layer covers device pixels x 20 to 119 and, top-down, y 20 to 99.
    for (const QPoint inside : {QPoint(20, 20), QPoint(70, 60), QPoint(119, 99)}) {
        const QColor halfway = picture.pixelColor(inside);
        EXPECT_NEAR(halfway.red(), (before.red() + after.red()) / 2, 2) << inside.x() << ", " << inside.y();
        EXPECT_NEAR(halfway.blue(), (before.blue() + after.blue()) / 2, 2) << inside.x() << ", " << inside.y();
        EXPECT_EQ(halfway.alpha(), 255) << inside.x() << ", " << inside.y();
    }
    // The first two points lie diagonally next to the layer's first and last pixels, so an edge
    // rounded outward by one pixel would show up here.
    for (const QPoint outside : {QPoint(19, 19), QPoint(120, 100), QPoint(150, 110)}) {
        EXPECT_EQ(picture.pixelColor(outside).alpha(), 0) << outside.x() << ", " << outside.y();
    }
}

TEST_F(CompanionLayerViewTest, PlacesLayersUpwardFromTheBottomLeftAndShowsSheetCellsUpright) {
    // The torso of a 192 × 208 figure: hinged at its lower middle, 114 points up.
    sprite->setContents(nullptr);
    auto torso = CompanionLayer::make(clock, "torso");
    // Anchored at its lower middle on (96, 114), the torso covers x 0 to 192 and y 114 to 160,
    // counted from the bottom.
    torso->setBounds(QRectF(0, 0, 192, 46));
    torso->setAnchorPoint(QPointF(0.5, 0));
    torso->setPosition(QPointF(96, 114));
    // The sheet's top row is red: unit rectangle y from 2/3 to 1, counted from the bottom.
    torso->setContents(sheet({Qt::red, Qt::green, Qt::blue}));
    torso->setContentsRect({0, 2 / 3.0, 1, 1 / 3.0});
    sprite->addSublayer(torso);

    // Only exact red counts, so a row blended with its neighbour at a soft edge or from the next
    // sheet cell is missing from the result.
    const auto rowsOf = [](const QImage& image, int column) {
        std::vector<int> rows;
        for (int y = 0; y < image.height(); ++y) {
            if (image.pixelColor(column, y) == QColor(Qt::red)) rows.push_back(y);
        }
        return rows;
    };
    const QImage plain = test::saveGrab(view, "companion-layers-torso");
    std::vector<int> expected;
    // From the top, the torso runs from 208 - 160 = 48 up to but not including 208 - 114 = 94.
    for (int y = 48; y <= 93; ++y) expected.push_back(y);
    EXPECT_EQ(rowsOf(plain, 0), expected);
    EXPECT_EQ(rowsOf(plain, 191), expected);

    // Scaled by 2 about the figure's bottom-left, as the speaking stage is.
    view.resize(384, 416);
    sprite->setFrame(QRectF(0, 0, 192, 208));
    sprite->setAnchorPoint(QPointF(0, 0));
    sprite->setPosition(QPointF(0, 0));
    // With anchor and position both at the origin, the scale leaves the bottom-left corner in
    // place and grows up and to the right.
    sprite->setTransform(QTransform::fromScale(2, 2));
    const QImage doubled = view.grab().toImage();
    expected.clear();
    // Doubled, the edges are at 416 - 320 = 96 and 416 - 228 = 188, the latter excluded.
    for (int y = 96; y <= 187; ++y) expected.push_back(y);
    EXPECT_EQ(rowsOf(doubled, 0), expected);
    EXPECT_EQ(rowsOf(doubled, 383), expected);

    torso->setHidden(true);
    EXPECT_TRUE(rowsOf(view.grab().toImage(), 0).empty());
}

}  // namespace
}  // namespace korvel
