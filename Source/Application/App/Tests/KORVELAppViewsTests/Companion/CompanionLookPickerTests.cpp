/*
 * Shows the dress colour and outfit pickers in a themed window and checks their swatches by
 * property, by pixel and by what a choice stores. The preferences write to a recording store, so a
 * test can see both the saved value and how often it was written. A test sets the starting choice,
 * shows the picker, then clicks or presses a key and lets events settle before looking. Settling
 * matters because the checks that follow read widget state and grabbed pictures.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Companion/CompanionPreferences.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Support/RecordingUserDefaults.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Companion/CompanionDressColourPicker.h"
#include "Views/Companion/CompanionSwatchButton.h"
#include "Views/Companion/CompanionTarinOutfitPicker.h"
#include "Views/Shell/QtMainExecutor.h"
#include "Views/Shell/StyledLabel.h"

namespace korvel {
namespace {

using C = KORVELCompanionCharacter;
constexpr const char* oskaDressKey = "korvel.tessary.companion.characters.oska.dressColour";

class CompanionLookPickerTest : public ::testing::Test {
public:
    QtMainExecutor executor;
    test::TemporaryFolder folder;
    // The members build on one another in this order: the store's file lies in the folder, and the
    // appearance and preferences share the store. Destruction runs in reverse.
    std::shared_ptr<test::RecordingUserDefaults> defaults = std::make_shared<test::RecordingUserDefaults>(folder / "defaults.json");
    KORVELAppearanceCoordinator appearance{defaults};
    CompanionPreferences preferences{defaults};
    std::unique_ptr<KORVELThemedRoot> root;

    ~CompanionLookPickerTest() override {
        // The widgets go while the preferences and appearance they were built on still exist, and
        // events left behind are delivered before the other members are destroyed.
        root.reset();
        settle();
    }

    // Handling one event can post another, so a single pass may not reach the final state. Six
    // rounds bound the work without waiting on real time.
    static void settle() {
        for (int round = 0; round < 6; ++round) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }

    // Adding the picker to the layout makes it a child of the content widget, so the caller gets a
    // reference and must not delete it. Showing another picker replaces the root and with it the
    // former window.
    template <class Picker>
    Picker& show() {
        auto* content = new QWidget;
        auto* margins = new QVBoxLayout(content);
        margins->setContentsMargins(20, 20, 20, 20);
        auto* picker = new Picker(preferences);
        margins->addWidget(picker);
        root = std::make_unique<KORVELThemedRoot>(appearance, true, content);
        // The window is at least 420 wide and otherwise takes its size hint; the 0 leaves the
        // hinted height as it is.
        root->resize(root->sizeHint().expandedTo(QSize(420, 0)));
        root->show();
        settle();
        return *picker;
    }

    // Read from the theme of the shown root, so the comparison holds whatever accent the
    // appearance yields.
    QColor accent() const { return KORVELThemedRoot::themeFor(root.get()).accent; }

    // The pixel in the middle of the swatch's border at the top of its circle.
    static QColor borderPixel(CompanionSwatchButton& swatch) {
        const QImage image = swatch.grab().toImage();
        const QRectF circle = swatch.circleRect();
        // The circle is measured in points but the image in device pixels. With a ratio of 2 and a
        // circle top of 4, the row read is (4 + 1) × 2 = 10.
        const double ratio = image.devicePixelRatio();
        return image.pixelColor(static_cast<int>(circle.center().x() * ratio), static_cast<int>((circle.top() + 1) * ratio));
    }
    // Pixels inside the circle, away from its rim, nearer to `mark` than to the swatch's colour:
    // what a check mark in that colour leaves.
    static int markPixels(CompanionSwatchButton& swatch, const QColor& mark) {
        const QImage image = swatch.grab().toImage();
        const double ratio = image.devicePixelRatio();
        // Six points come off each side, more than the widest border of 3, so the accent-coloured
        // rim is not searched.
        const QRectF circle = swatch.circleRect().adjusted(6, 6, -6, -6);
        const auto distance = [](const QColor& a, const QColor& b) {
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
        };
        int count = 0;
        for (int y = static_cast<int>(circle.top() * ratio); y < static_cast<int>(circle.bottom() * ratio); ++y) {
            for (int x = static_cast<int>(circle.left() * ratio); x < static_cast<int>(circle.right() * ratio); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Distance is the sum of the three channel differences, and a tie does not count.
                // On blue (5, 77, 199) with a white mark, an edge pixel of (130, 166, 227) is 242
                // from both and is left out.
                if (distance(pixel, mark) < distance(pixel, swatch.colour())) ++count;
            }
        }
        return count;
    }
    // Every write is recorded by its key, so writing the same value twice counts as two.
    int dressWrites() const { return static_cast<int>(std::count(defaults->writes.begin(), defaults->writes.end(), oskaDressKey)); }
};

TEST_F(CompanionLookPickerTest, TheDressPickerMarksTheCurrentColourAndWritesEveryClick) {
    preferences.setDressColour(CompanionDressColour::blue, C::oska);
    CompanionDressColourPicker& picker = show<CompanionDressColourPicker>();
    EXPECT_EQ(picker.objectName(), "companion-dress-colour");
    // The cast is unchecked, so the heading must really be a StyledLabel.
    EXPECT_EQ(static_cast<StyledLabel*>(picker.heading())->text(), "Dress colour");
    EXPECT_EQ(static_cast<StyledLabel*>(picker.heading())->textStyle(), KORVELTextStyle::headline);

    struct Expected {
        const char* raw;
        QColor colour;
        const char* caption;
    };
    const std::vector<Expected> expected{{"red", QColor(199, 15, 31), "Red"},
                                         {"black", QColor(31, 31, 31), "Black"},
                                         {"blue", QColor(5, 77, 199), "Blue"},
                                         {"pink", QColor(255, 97, 166), "Pink"}};
    ASSERT_EQ(picker.swatches().size(), expected.size());
    for (std::size_t index = 0; index < expected.size(); ++index) {
        CompanionSwatchButton& swatch = *picker.swatches()[index];
        SCOPED_TRACE(expected[index].raw);
        // Index 2 is blue, the colour stored before the picker was shown. Exactly one swatch may
        // therefore report itself as selected.
        const bool current = index == 2;
        EXPECT_EQ(swatch.objectName().toStdString(), std::string("companion-dress-") + expected[index].raw);
        EXPECT_EQ(swatch.colour(), expected[index].colour);
        EXPECT_EQ(swatch.caption(), expected[index].caption);
        EXPECT_EQ(swatch.toolTip().toStdString(), std::string("Set NYLA\u2019s dress to ") + expected[index].raw);
        EXPECT_EQ(swatch.accessibleName(), QString(expected[index].caption) + " dress");
        EXPECT_EQ(swatch.accessibleDescription(), current ? "Selected" : "Not selected");
        EXPECT_EQ(swatch.isSelected(), current);
        // The choice is also told by border width and caption weight, not by colour alone.
        EXPECT_EQ(swatch.borderWidth(), current ? 3 : 1);
        EXPECT_EQ(swatch.captionFont().weight(), current ? QFont::DemiBold : QFont::Normal);
        EXPECT_GE(swatch.width(), 68);
        EXPECT_GE(swatch.height(), 68);
    }
    CompanionSwatchButton& blue = *picker.swatches()[2];
    CompanionSwatchButton& pink = *picker.swatches()[3];
    EXPECT_EQ(blue.borderColour(), accent());
    // The property could be right while the drawing is not, so the painted border is compared too.
    EXPECT_EQ(borderPixel(blue), accent());
    EXPECT_EQ(blue.checkmarkColour(), QColor(Qt::white));
    EXPECT_GT(markPixels(blue, Qt::white), 0);
    // Pink's mark would be black, so black is what must be absent while it is not chosen.
    EXPECT_EQ(markPixels(pink, Qt::black), 0);
    test::saveGrab(*root, "companion-dress-colour-picker");

    QTest::mouseClick(&pink, Qt::LeftButton);
    settle();
    // Both the stored text and the value read back through the preferences are checked, as either
    // could change without the other.
    EXPECT_EQ(defaults->text(oskaDressKey), "pink");
    EXPECT_EQ(preferences.dressColour(C::oska), CompanionDressColour::pink);
    EXPECT_TRUE(pink.isSelected());
    EXPECT_FALSE(blue.isSelected());
    EXPECT_EQ(pink.accessibleDescription(), "Selected");
    EXPECT_EQ(pink.checkmarkColour(), QColor(Qt::black));
    EXPECT_GT(markPixels(pink, Qt::black), 0);
    EXPECT_EQ(markPixels(blue, Qt::white), 0);

    // The current choice is written again and the picture stays as it was.
    const QImage before = root->grab().toImage();
    // Taken just before the click, so the earlier writes, from the setup and the first click, do
    // not affect the expected difference of one.
    const int writes = dressWrites();
    QTest::mouseClick(&pink, Qt::LeftButton);
    settle();
    EXPECT_EQ(dressWrites(), writes + 1);
    EXPECT_EQ(defaults->text(oskaDressKey), "pink");
    // Images are compared by their pixels, so any visible change from clicking the chosen swatch
    // again would fail here.
    EXPECT_EQ(root->grab().toImage(), before);

    // A choice made elsewhere shows, and Space on a focused swatch picks it.
    preferences.setDressColour(CompanionDressColour::red, C::oska);
    settle();
    EXPECT_TRUE(picker.swatches()[0]->isSelected());
    picker.swatches()[1]->setFocus(Qt::TabFocusReason);
    // The key goes straight to the black swatch, second in the row, after the choice made
    // elsewhere has moved the selection to red.
    QTest::keyClick(picker.swatches()[1], Qt::Key_Space);
    settle();
    EXPECT_EQ(preferences.dressColour(C::oska), CompanionDressColour::black);
}

TEST_F(CompanionLookPickerTest, TheOutfitPickerNamesTarinsOutfits) {
    // Stored before the picker is built, so white starts selected and the later click on black is
    // a real change.
    preferences.setTarinOutfit(CompanionTarinOutfit::white, C::tarin);
    CompanionTarinOutfitPicker& picker = show<CompanionTarinOutfitPicker>();
    EXPECT_EQ(picker.objectName(), "companion-tarin-outfit");
    EXPECT_EQ(static_cast<StyledLabel*>(picker.heading())->text(), "Outfit");
    ASSERT_EQ(picker.swatches().size(), 2U);
    CompanionSwatchButton& black = *picker.swatches()[0];
    CompanionSwatchButton& white = *picker.swatches()[1];
    EXPECT_EQ(black.objectName(), "companion-tarin-outfit-black");
    EXPECT_EQ(white.objectName(), "companion-tarin-outfit-white");
    EXPECT_EQ(black.colour(), QColor(31, 31, 31));
    EXPECT_EQ(white.colour(), QColor(245, 245, 245));
    EXPECT_EQ(black.toolTip(), "Black shirt and trousers");
    EXPECT_EQ(white.toolTip(), "White shirt and trousers with a black belt");
    EXPECT_EQ(white.accessibleName(), "White outfit");
    EXPECT_EQ(white.accessibleDescription(), "Selected");
    EXPECT_EQ(black.accessibleName(), "Black outfit");
    EXPECT_EQ(black.accessibleDescription(), "Not selected");
    // The mark contrasts with its swatch: black on the near-white (245, 245, 245), white on the
    // near-black (31, 31, 31).
    EXPECT_EQ(white.checkmarkColour(), QColor(Qt::black));
    EXPECT_GT(markPixels(white, Qt::black), 0);
    test::saveGrab(*root, "companion-tarin-outfit-picker");

    QTest::mouseClick(&black, Qt::LeftButton);
    settle();
    // The outfit is kept under the character's own key, separate from the dress colour key above.
    EXPECT_EQ(defaults->text("korvel.tessary.companion.characters.tarin.tarinOutfit"), "black");
    EXPECT_TRUE(black.isSelected());
    EXPECT_EQ(black.checkmarkColour(), QColor(Qt::white));
    // Only `oska` wears a dress colour.
    EXPECT_EQ(preferences.dressColour(C::tarin), CompanionDressColour::blue);
}

}  // namespace
}  // namespace korvel
