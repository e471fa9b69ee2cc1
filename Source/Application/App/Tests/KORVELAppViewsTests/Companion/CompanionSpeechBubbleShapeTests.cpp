/*
 * Checks the geometry of the speech bubble outline, the rule that combines reported bubble
 * heights, and the painted result. The outline tests compare path points with numbers worked out
 * from the rectangle, and the painting test samples pixels on both sides of the same outline.
 */
#include <gtest/gtest.h>

#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include <algorithm>
#include <vector>

#include "Support/Artifacts.h"
#include "Views/Companion/CompanionMaterial.h"
#include "Views/Companion/CompanionSpeechBubbleShape.h"

using namespace korvel;

namespace {

// The outline's points in order, curve control points among them (a line to the point it stands
// on adds none).
std::vector<QPointF> pointsOf(const QPainterPath& path) {
    std::vector<QPointF> points;
    for (int i = 0; i < path.elementCount(); ++i) points.emplace_back(path.elementAt(i));
    return points;
}

// The wanted points must occur in this order, but others may lie between them. The search resumes
// at the last match, so two equal neighbours in the list could be met by a single point.
bool runsThrough(const QPainterPath& path, std::vector<QPointF> wanted) {
    const std::vector<QPointF> points = pointsOf(path);
    auto from = points.begin();
    for (const QPointF& point : wanted) {
        from = std::find(from, points.end(), point);
        if (from == points.end()) return false;
    }
    return true;
}

TEST(CompanionSpeechBubbleShape, TheTailPointsFromTheBodyDownToTheBottomCentre) {
    // At height 100 the tail takes 14, so the body ends at 86, and radius 22 puts the corner
    // points at x = 178 and y = 64. The tail spans 13 to each side of the centre, from 87 to 113.
    // In the narrow case that half width shrinks to 0 and the tail becomes a line at x = 15.
    const QPainterPath wide = CompanionSpeechBubbleShape::path(QRectF(0, 0, 200, 100));
    EXPECT_EQ(wide.boundingRect(), QRectF(0, 0, 200, 100));
    EXPECT_EQ(pointsOf(wide).front(), QPointF(22, 0));  // r = 22
    EXPECT_TRUE(runsThrough(wide, {{178, 0}, {200, 64}, {113, 86}, {100, 100}, {87, 86}, {22, 86}, {0, 22}}));

    const QPainterPath low = CompanionSpeechBubbleShape::path(QRectF(0, 0, 200, 40));  // t = 10, r = 15
    EXPECT_TRUE(runsThrough(low, {{15, 0}, {185, 0}, {113, 30}, {100, 40}, {87, 30}, {15, 30}}));

    const QPainterPath narrow = CompanionSpeechBubbleShape::path(QRectF(0, 0, 30, 100));  // r = 15, w = 0
    EXPECT_TRUE(runsThrough(narrow, {{15, 0}, {30, 71}, {15, 86}, {15, 100}, {15, 86}, {0, 71}}));
    EXPECT_TRUE(narrow.contains(QPointF(15, 50)));

    const QPainterPath empty = CompanionSpeechBubbleShape::path(QRectF());
    ASSERT_GE(empty.elementCount(), 1);
    for (int i = 0; i < empty.elementCount(); ++i) EXPECT_EQ(QPointF(empty.elementAt(i)), QPointF(0, 0));
}

TEST(CompanionBubbleHeightKey, TheTallestReportWinsAndNoneGivesTheDefault) {
    double value = CompanionBubbleHeightKey::defaultValue;
    EXPECT_EQ(value, 72);
    // Starts at 0 and not at the default, so the result comes from the reports alone: 60, then 90,
    // and a later 60 does not lower it.
    double reported = 0;
    for (double next : {60.0, 90.0}) CompanionBubbleHeightKey::reduce(reported, next);
    EXPECT_EQ(reported, 90);
    CompanionBubbleHeightKey::reduce(reported, 60);
    EXPECT_EQ(reported, 90);
}

TEST(CompanionSpeechBubbleShape, TheCompanionBubbleFillsTheOutline) {
    class Bubble final : public QWidget {
    protected:
        void paintEvent(QPaintEvent*) override { paintCompanionSpeechBubble(*this); }
    };
    QWidget backdrop;
    backdrop.setStyleSheet(QStringLiteral("background: #8a9bb0;"));
    backdrop.resize(240, 140);
    // On the heap because the backdrop deletes its children. At (20, 20) the body ends at y = 106
    // and the tail runs on to y = 120 around x = 120.
    auto* bubble = new Bubble;
    bubble->setParent(&backdrop);
    bubble->setGeometry(20, 20, 200, 100);
    const QImage image = test::saveGrab(backdrop, "companion-speech-bubble");
    // The grab is measured in device pixels, so the logical coordinates below are scaled before
    // they are looked up. Pixel (10, 10) lies outside the bubble and gives the plain backdrop
    // colour.
    const qreal ratio = image.devicePixelRatio();
    const auto pixel = [&](int x, int y) { return image.pixelColor(static_cast<int>(x * ratio), static_cast<int>(y * ratio)); };
    // Inside the tail under the middle, outside it beside the tail and in the rounded corner.
    EXPECT_NE(pixel(120, 112), pixel(10, 10));
    EXPECT_EQ(pixel(150, 115), pixel(10, 10));
    EXPECT_EQ(pixel(21, 21), pixel(10, 10));
}

}  // namespace
