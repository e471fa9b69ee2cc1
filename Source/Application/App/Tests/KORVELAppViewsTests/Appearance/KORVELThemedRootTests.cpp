/*
 * Exercises the widget that applies the appearance coordinator's skin and font size to a content
 * widget, and the fill that paints in bands. The fixture keeps one coordinator over a temporary
 * defaults file and builds roots on it. Tests change the coordinator and then read the root's
 * palette, font and theme, or the pixels it paints. The last test needs no fixture: it paints one
 * area twice, in bands and whole, and compares the images.
 */
#include <gtest/gtest.h>

#include <QEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

#include <memory>

#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Views/Appearance/BandedFill.h"
#include "Views/Appearance/KORVELThemedRoot.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Counts the palette changes a widget is sent.
class PaletteChanges final : public QObject {
public:
    int count = 0;
    // Returning false lets the event go on to the watched widget, so counting does not change how
    // the root reacts.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::PaletteChange) ++count;
        return false;
    }
};

// Each channel may be off by 3, so an expected red of 28 accepts 25 to 31, which leaves room for
// rounding in gradients and blending. Alpha is not compared, and a failure prints the colour
// found.
void expectPixel(const QImage& image, QPoint at, QColor expected) {
    const QColor actual = image.pixelColor(at);
    EXPECT_NEAR(actual.red(), expected.red(), 3) << actual.name().toStdString();
    EXPECT_NEAR(actual.green(), expected.green(), 3) << actual.name().toStdString();
    EXPECT_NEAR(actual.blue(), expected.blue(), 3) << actual.name().toStdString();
}

// The members depend on each other in declaration order: the defaults file lies in the folder and
// the coordinator reads the defaults. A root made by a test is destroyed before the coordinator it
// refers to.
class ThemedRoot : public ::testing::Test {
protected:
    TemporaryFolder folder;
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    KORVELAppearanceCoordinator coordinator{defaults};

    // With no caption the content holds nothing but a stretch, so any colour in a grab comes from
    // the root or from what lies behind it.
    std::unique_ptr<KORVELThemedRoot> makeRoot(bool drawsBackdrop, const QString& caption = {}) {
        QWidget* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        if (!caption.isEmpty()) {
            auto* label = new QLabel(caption);
            label->setTextFormat(Qt::PlainText);
            layout->addWidget(label);
        }
        // The stretch takes the spare height, which keeps the label at the top of the 300 pixel
        // high root.
        layout->addStretch();
        auto root = std::make_unique<KORVELThemedRoot>(coordinator, drawsBackdrop, content);
        root->resize(480, 300);
        return root;
    }
};

}  // namespace

// One root lives through all three skins, so the test also shows that a change in the coordinator
// reaches a root that already exists.
TEST_F(ThemedRoot, EachSkinPaintsItsBackdropAndPalette) {
    coordinator.setInterfaceSkin(KORVELInterfaceSkin::techDark);
    coordinator.setFontSize(KORVELFontSize::large);
    auto root = makeRoot(true, "Content under the themed root");
    EXPECT_EQ(root->accessibilityValue(), "Tech-Dark skin, Large font size");
    EXPECT_EQ(root->accessibleDescription(), "Tech-Dark skin, Large font size");
    EXPECT_EQ(root->colorScheme(), KORVELColorScheme::dark);
    EXPECT_LT(root->palette().color(QPalette::Window).lightness(), 128);
    // The large size scales the 13 point body by 1.15, which gives 14.95 points.
    EXPECT_DOUBLE_EQ(root->font().pointSizeF(), 13 * 1.15);
    // The sample point sits in the corner, inside the layout's margins, so the label's text cannot
    // disturb it.
    expectPixel(saveGrab(*root, "themed-root-tech-dark"), {2, 2}, QColor(28, 4, 3));

    coordinator.setInterfaceSkin(KORVELInterfaceSkin::techLight);
    EXPECT_EQ(root->accessibilityValue(), "Tech-Light skin, Large font size");
    expectPixel(saveGrab(*root, "themed-root-tech-light"), {2, 2}, QColor(243, 227, 215));

    coordinator.setInterfaceSkin(KORVELInterfaceSkin::standard);
    EXPECT_EQ(root->colorScheme(), KORVELColorScheme::light);
    EXPECT_GE(root->palette().color(QPalette::Window).lightness(), 128);
    EXPECT_EQ(root->theme(), KORVELTheme::fallback());
    saveGrab(*root, "themed-root-standard");
    // Without content of its own to show, the standard backdrop is the canvas alone.
    auto empty = makeRoot(true);
    EXPECT_TRUE(isOneFlatColour(empty->grab().toImage()));
    // The comparison is exact here, without the tolerance of expectPixel, because a flat fill
    // involves no blending.
    EXPECT_EQ(empty->grab().toImage().pixelColor(10, 10), root->theme().canvas);
}

// A palette change makes widgets restyle and repaint, so the count shows that setters which change
// nothing cost nothing.
TEST_F(ThemedRoot, SameSkinSendsNoPaletteChangeAndDescendantsReadTheTheme) {
    auto root = makeRoot(true, "content");
    PaletteChanges changes;
    root->installEventFilter(&changes);
    // Both setters are given the values already in effect, so no palette change may be sent.
    coordinator.setInterfaceSkin(KORVELInterfaceSkin::standard);
    coordinator.setFontSize(KORVELFontSize::standard);
    EXPECT_EQ(changes.count, 0);
    coordinator.setInterfaceSkin(KORVELInterfaceSkin::techDark);
    EXPECT_EQ(changes.count, 1);
    // A font size alone alters the font, to 13 × 0.9 = 11.7 points, and leaves the palette count
    // at 1.
    coordinator.setFontSize(KORVELFontSize::small);
    EXPECT_EQ(changes.count, 1);
    EXPECT_DOUBLE_EQ(root->font().pointSizeF(), 13 * 0.9);

    // The label lies below the content widget, not directly below the root, so the lookup has to
    // work from a deeper descendant.
    const QWidget* inner = root->content()->findChild<QLabel*>();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(KORVELThemedRoot::themeFor(inner), root->theme());
    EXPECT_EQ(KORVELThemedRoot::typographyFor(inner), root->typography());
    EXPECT_TRUE(root->typography().usesSpaceEraProportionalTypography);
    // A widget under no root gets the standard light theme and default typography, even though the
    // coordinator is set to techDark at this point.
    QLabel outside;
    EXPECT_EQ(KORVELThemedRoot::themeFor(&outside), KORVELTheme::resolve(KORVELInterfaceSkin::standard, KORVELColorScheme::light));
    EXPECT_EQ(KORVELThemedRoot::typographyFor(&outside), KORVELTypography{});
}

TEST_F(ThemedRoot, WithoutBackdropOnlyTheContentIsDrawn) {
    coordinator.setInterfaceSkin(KORVELInterfaceSkin::techDark);
    QWidget behind;
    QPalette red = behind.palette();
    red.setColor(QPalette::Window, QColor(200, 0, 0));
    behind.setPalette(red);
    behind.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&behind);
    // Without margins the root covers the whole parent, so both sample points lie inside the root
    // and red there means it painted nothing.
    layout->setContentsMargins(0, 0, 0, 0);
    auto root = makeRoot(false);
    // Adding the root to the layout makes `behind` its parent, which then deletes it; release()
    // hands over that ownership.
    layout->addWidget(root.release());
    behind.resize(200, 120);
    const QImage image = behind.grab().toImage();
    expectPixel(image, {2, 2}, QColor(200, 0, 0));
    expectPixel(image, {150, 100}, QColor(200, 0, 0));
}

// A widget that claims to cover the backdrop keeps the root from painting under it, as far as its
// parents let it show; taking the claim back, or deleting the widget, brings the backdrop back.
TEST_F(ThemedRoot, TheBackdropLeavesOutWhatAnOpaqueDescendantCovers) {
    auto root = makeRoot(true);
    auto* holder = new QWidget(root->content());
    holder->setGeometry(20, 20, 100, 60);
    auto* cover = new QWidget(holder);  // paints nothing, so what it covers shows through
    // The cover spans x 50 to 149 in a holder 100 wide, so the holder clips it at 99. The point at
    // x 70 is covered, while the one at 130 lies in the cover's rectangle but outside what shows.
    cover->setGeometry(50, 10, 100, 30);
    root->show();
    const QPoint inHolder = holder->mapTo(root.get(), QPoint(70, 20));
    const QPoint pastHolder = holder->mapTo(root.get(), QPoint(130, 20));
    const QColor marker(200, 0, 0);
    // The image starts out in the marker colour and the window background flag is left out, so a
    // pixel that still has the marker is one the root did not paint.
    auto render = [&] {
        QImage image(root->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(marker);
        root->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    };
    const QColor canvas = root->theme().canvas;
    KORVELThemedRoot::setCoversBackdrop(*cover, true);
    QImage image = render();
    expectPixel(image, inHolder, marker);
    expectPixel(image, pastHolder, canvas);
    expectPixel(image, {2, 2}, canvas);
    KORVELThemedRoot::setCoversBackdrop(*cover, false);
    expectPixel(render(), inHolder, canvas);
    KORVELThemedRoot::setCoversBackdrop(*cover, true);
    // The widget is deleted while its claim still stands, so the root has to drop the claim
    // without being told.
    delete cover;
    expectPixel(render(), inHolder, canvas);
}

// Filled in bands or whole, a translucent colour or a gradient gives the same picture.
TEST(BandedFill, LooksAsOneFill) {
    // This gradient is placed in the painter's coordinates, so each band has to show its own slice
    // of the one run from corner to corner.
    QLinearGradient page(QPointF(0, 0), QPointF(300, 400));
    page.setColorAt(0, QColor(20, 40, 200, 60));
    page.setColorAt(1, QColor(200, 40, 20, 140));
    QLinearGradient shape(QPointF(0, 0), QPointF(0, 1));
    // Object mode stretches the gradient over the bounds of the shape being filled. Filling each
    // band as a shape of its own would restart it in every band.
    shape.setCoordinateMode(QGradient::ObjectMode);
    shape.setColorAt(0, QColor(0, 0, 0, 30));
    shape.setColorAt(1, QColor(0, 120, 0, 200));
    // The translucent brushes reveal bands that overlap, since a row painted twice would come out
    // stronger. The opaque colour covers the plain case.
    for (const QBrush& brush : {QBrush(QColor(30, 90, 160, 31)), QBrush(QColor(30, 90, 160)), QBrush(page), QBrush(shape)}) {
        QImage banded(300, 400, QImage::Format_ARGB32_Premultiplied);
        banded.fill(QColor(240, 240, 240));
        QImage whole = banded;
        // The area starts away from the image's origin and has 371 rows, an odd number, so it
        // cannot split evenly into bands of an even height.
        const QRect area(7, 13, 280, 371);
        QPainter bands(&banded);
        BandedFill::fill(bands, area, brush);
        bands.end();
        QPainter once(&whole);
        once.fillRect(area, brush);
        once.end();
        // The images must match in every pixel, including those outside the area, so a band that
        // paints past the edge fails too.
        EXPECT_EQ(banded, whole) << brush.style();
    }
}
