/*
 * Checks the brand mark and the skin cards as they are really drawn, under a coordinator backed by
 * a temporary defaults file. Widgets are placed in a themed root, which passes the coordinator's
 * skin and font size on to them, and the tests read back fonts, palettes and grabbed pixels. The
 * cards only ask to be selected; a connection made in the test passes the request to the
 * coordinator. Each card previews its own skin, whichever skin the root has.
 */
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Views/Appearance/KORVELApplicationBrandMark.h"
#include "Views/Appearance/KORVELSkinOptionCard.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/SymbolIcon.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// GoogleTest builds a new instance for each test, so choices made in one do not reach the next.
// The members depend on one another in this order: the store needs the folder, and the coordinator
// needs the store.
class Appearance : public ::testing::Test {
protected:
    TemporaryFolder folder;
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    KORVELAppearanceCoordinator coordinator{defaults};
};

// The tolerance is a little less than one step of an 8-bit channel, 1/255 or about 0.0039. A red
// of 0.631 therefore accepts 161 (0.6314) but not 160 (0.6275).
void expectColour(const QColor& actual, double red, double green, double blue) {
    EXPECT_NEAR(actual.redF(), red, 0.003);
    EXPECT_NEAR(actual.greenF(), green, 0.003);
    EXPECT_NEAR(actual.blueF(), blue, 0.003);
}

}  // namespace

TEST_F(Appearance, BrandMarkSpacingWeightColourAndLetterSpacingFollowItsSizeAndRoot) {
    struct Case {
        double iconSize;
        int row;
        int column;
        QFont::Weight weight;
    };
    // The two sizes sit on either side of the switch: 72 already gets the wide spacing and the
    // light weight, 71 still the compact form.
    for (const Case& c : {Case{72, 18, 4, QFont::ExtraLight}, Case{71, 12, 2, QFont::Medium}}) {
        SCOPED_TRACE(c.iconSize);
        KORVELApplicationBrandMark mark(c.iconSize, KORVELTextStyle::title, true, true);
        EXPECT_EQ(mark.rowSpacing(), c.row);
        EXPECT_EQ(mark.columnSpacing(), c.column);
        EXPECT_EQ(mark.titleLabel()->font().weight(), c.weight);
    }

    coordinator.setInterfaceSkin(KORVELInterfaceSkin::techLight);
    coordinator.setFontSize(KORVELFontSize::large);
    auto* mark = new KORVELApplicationBrandMark(72, KORVELTextStyle::largeTitle, true, true);
    // The mark gets its skin and scale from this root, so the colour and font checks below hold
    // only once it has been placed there.
    KORVELThemedRoot root(coordinator, true, mark);
    root.resize(460, 140);
    EXPECT_EQ(mark->titleLabel()->objectName(), "korvel-official-product-title");
    EXPECT_EQ(mark->titleLabel()->text(), "KORVEL Tessary");
    ASSERT_NE(mark->codenameLabel(), nullptr);
    EXPECT_EQ(mark->codenameLabel()->objectName(), "korvel-product-codename");
    EXPECT_EQ(mark->codenameLabel()->text(), "Codename Tessary");
    EXPECT_EQ(mark->iconLabel()->accessibleName(), "KORVEL application icon");
    EXPECT_EQ(mark->iconLabel()->size(), QSize(72, 72));
    expectColour(mark->titleLabel()->palette().color(QPalette::WindowText), 0.631, 0.106, 0.133);
    // Qt keeps letter spacing in 1/64 points.
    EXPECT_NEAR(mark->titleLabel()->font().letterSpacing(), 0.04 * 26 * 1.15, 1.0 / 64);
    // The spacing is an absolute length and not a percentage: 0.04 of the scaled title size, so
    // 0.04 x 26 x 1.15 = 1.196.
    EXPECT_EQ(mark->titleLabel()->font().letterSpacingType(), QFont::AbsoluteSpacing);
    // The large font size scales the 26 point title by 1.15, to 29.9 points.
    EXPECT_DOUBLE_EQ(mark->titleLabel()->font().pointSizeF(), 26 * 1.15);
    saveGrab(root, "brand-mark-tech-light");

    coordinator.setInterfaceSkin(KORVELInterfaceSkin::standard);
    // The existing mark must follow the change of skin without being rebuilt, going from its own
    // accent back to the root's ordinary text colour.
    EXPECT_EQ(mark->titleLabel()->palette().color(QPalette::WindowText), root.palette().color(QPalette::WindowText));

    // With both flags off, the optional labels are not created at all, so their accessors return
    // null and callers have to check.
    KORVELApplicationBrandMark plain(40, KORVELTextStyle::headline, false, false);
    EXPECT_EQ(plain.iconLabel(), nullptr);
    EXPECT_EQ(plain.codenameLabel(), nullptr);
}

TEST_F(Appearance, SkinCardsPreviewTheirOwnSkinAndSelectThroughTheCaller) {
    coordinator.setInterfaceSkin(KORVELInterfaceSkin::techLight);
    auto* strip = new QWidget;
    auto* layout = new QHBoxLayout(strip);
    std::vector<KORVELSkinOptionCard*> cards;
    for (auto skin : allInterfaceSkins) {
        // Whether a card is selected is passed in by the caller at construction, so here only the
        // card of the current skin gets true.
        auto* card = new KORVELSkinOptionCard(skin, skin == coordinator.interfaceSkin());
        // The card does not change the skin itself. The coordinator is the context object, so the
        // connection ends when either side is destroyed, and the skin is captured by value because
        // the loop variable is gone by the time of a click.
        QObject::connect(card, &KORVELSkinOptionCard::selectRequested, &coordinator,
                         [this, skin] { coordinator.setInterfaceSkin(skin); });
        layout->addWidget(card);
        cards.push_back(card);
    }
    KORVELThemedRoot root(coordinator, true, strip);
    root.resize(720, 220);

    // The cards follow the order of allInterfaceSkins: standard at 0, dark at 1, light at 2. The
    // indexes used from here on depend on it.
    const auto& techLight = *cards[2];
    EXPECT_EQ(techLight.objectName(), "skin-option-tech-light");
    EXPECT_EQ(techLight.accessibleName(), "Tech-Light skin, Light appearance");
    EXPECT_EQ(techLight.accessibilityValue(), "Selected");
    EXPECT_EQ(cards[1]->accessibleName(), "Tech-Dark skin, Dark appearance");
    EXPECT_EQ(cards[0]->accessibilityValue(), "Not selected");
    EXPECT_EQ(cards[0]->descriptionText(), "Native, balanced, and familiar.");
    EXPECT_EQ(cards[1]->descriptionText(), "Obsidian, metal, and molten accents from the KORVEL logo.");
    EXPECT_EQ(techLight.descriptionText(), "Warm ivory, peach, and crimson — the space era in daylight.");
    EXPECT_EQ(std::count_if(cards.begin(), cards.end(), [](auto* card) { return card->showsCheckmark(); }), 1);
    EXPECT_TRUE(techLight.showsCheckmark());

    // The dark card stays dark with near-white text under a light skin.
    EXPECT_EQ(cards[1]->previewTheme(), KORVELTheme::resolve(KORVELInterfaceSkin::techDark, KORVELColorScheme::dark));
    // QColor lightness runs from 0 to 255, so above 230 is close to white, and the surface below
    // 40 close to black.
    EXPECT_GT(cards[1]->textColour().lightness(), 230);
    EXPECT_LT(cards[1]->previewTheme().surface.lightness(), 40);
    EXPECT_NEAR(techLight.textColour().alphaF(), 0.88, 0.005);
    EXPECT_GE(techLight.height(), 168);

    for (std::size_t index = 0; index < cards.size(); ++index) {
        saveGrab(*cards[index], "skin-option-" + std::string(rawValueOf(cards[index]->skin())));
    }
    // Each card starts its title row with its skin's icon in the preview accent, left of the title.
    const std::vector<std::string_view> symbols{"macwindow", "sparkles", "camera.aperture"};
    // One line of the headline font, cut to whole pixels, gives the side of the square that is
    // searched for the icon. It uses the typography the card itself gets from its root.
    const int side = static_cast<int>(
        QFontMetricsF(KORVELThemedRoot::typographyFor(cards[0]).font(KORVELTextStyle::headline, std::nullopt, KORVELFontVariant::proportional))
            .height());
    for (std::size_t index = 0; index < cards.size(); ++index) {
        SCOPED_TRACE(symbols[index]);
        EXPECT_EQ(cards[index]->iconSymbol(), symbols[index]);
        EXPECT_TRUE(SymbolIcon::hasOwnImage(symbols[index]));
        const QImage image = cards[index]->grab().toImage();
        const QColor accent = cards[index]->previewTheme().accent;
        const QColor surface = cards[index]->previewTheme().surface;
        const QColor text = cards[index]->textColour();
        // Adds up the differences of the three channels, from 0 for equal colours to 765 between
        // black and white.
        const auto distance = [](const QColor& a, const QColor& b) {
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
        };
        // In the square before the title: something drawn, mostly nearer the accent than the text.
        int drawn = 0;
        int accentLike = 0;
        for (int y = 12; y < 12 + side; ++y) {
            for (int x = 12; x < 12 + side; ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Pixels close to the surface count as background, which also leaves out the
                // faintest edges of the smoothed icon.
                if (distance(pixel, surface) <= 60) continue;
                ++drawn;
                if (distance(pixel, accent) < distance(pixel, text)) ++accentLike;
            }
        }
        // The minimum comes first because the ratio alone could be met by a few stray pixels.
        EXPECT_GT(drawn, 12);
        // Integer division rounds down, so 13 drawn pixels need at least 7 that are nearer the
        // accent.
        EXPECT_GT(accentLike, drawn / 2);
    }
    // The dark card's surface really is dark in its picture.
    EXPECT_LT(cards[1]->grab().toImage().pixelColor(cards[1]->width() / 2, 6).lightness(), 60);

    QSignalSpy skinChanged(&coordinator, &KORVELAppearanceCoordinator::interfaceSkinChanged);
    QTest::mouseClick(cards[2], Qt::LeftButton);
    // The light skin is current already, so clicking its card sends a request but changes nothing,
    // and no signal may follow.
    EXPECT_EQ(skinChanged.count(), 0);
    EXPECT_EQ(defaults->text(KORVELAppearanceCoordinator::skinKey), "tech-light");
    QTest::mouseClick(cards[1], Qt::LeftButton);
    EXPECT_EQ(skinChanged.count(), 1);
    // The click on the dark card has passed through the connection to the coordinator, which now
    // holds the new skin.
    EXPECT_EQ(coordinator.interfaceSkin(), KORVELInterfaceSkin::techDark);
}
