/*
 * Checks what skin and colour scheme resolve to, first as theme values and then as fonts. The
 * theme tests resolve a skin and scheme pair and compare colours, shadows and sizes with fixed
 * numbers or with the standard palette. The typography test builds styles from a font size, a skin
 * and a flag, and compares the fonts with the families the running desktop reports. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontMetricsF>

#include "Views/Appearance/KORVELTheme.h"
#include "Views/Appearance/KORVELTypography.h"
#include "Support/ExpectColour.h"

using namespace korvel;

// The three skins treat the scheme differently: techDark gives two themes, techLight gives one for
// both schemes, and standard equals the fallback in both.
TEST(KORVELTheme, ResolvesEachSkinsPaletteAndMetrics) {
    const auto dark = KORVELTheme::resolve(KORVELInterfaceSkin::techDark, KORVELColorScheme::dark);
    EXPECT_EQ(dark.skin, KORVELInterfaceSkin::techDark);
    test::expectColour(dark.accent, 1, 0.25, 0.025);
    test::expectColour(dark.canvas, 0.018, 0.014, 0.014);
    test::expectColour(dark.border, 0.8, 0.73, 0.68, 0.32);
    // The selection repeats the accent's 1, 0.25, 0.025 and adds a fourth component of 0.88, so a
    // change to the accent has to be made in both expectations.
    test::expectColour(dark.selection, 1, 0.25, 0.025, 0.88);
    EXPECT_EQ(dark.shadowRadius, 10);
    EXPECT_EQ(dark.shadowOpacity, 0.32);
    EXPECT_EQ(dark.sidebarMaximumWidth, 280);

    // The same skin under the light scheme: the accent's first component drops from 1 to 0.72 and
    // the shadow radius from 10 to 8. The inequality below fails if the scheme stops mattering for
    // this skin.
    const auto daylight = KORVELTheme::resolve(KORVELInterfaceSkin::techDark, KORVELColorScheme::light);
    test::expectColour(daylight.accent, 0.72, 0.055, 0.025);
    EXPECT_EQ(daylight.shadowRadius, 8);
    EXPECT_NE(daylight, dark);

    EXPECT_EQ(KORVELTheme::resolve(KORVELInterfaceSkin::techLight, KORVELColorScheme::light),
              KORVELTheme::resolve(KORVELInterfaceSkin::techLight, KORVELColorScheme::dark));
    test::expectColour(KORVELTheme::resolve(KORVELInterfaceSkin::techLight, KORVELColorScheme::dark).accent, 0.631, 0.106, 0.133);

    // Zero shadow opacity and radius mean the standard skin draws flat, and equality with the
    // fallback holds whichever scheme is asked for.
    for (auto scheme : {KORVELColorScheme::light, KORVELColorScheme::dark}) {
        const auto standard = KORVELTheme::resolve(KORVELInterfaceSkin::standard, scheme);
        EXPECT_EQ(standard.cornerRadius, 14);
        EXPECT_EQ(standard.shadowOpacity, 0);
        EXPECT_EQ(standard.shadowRadius, 0);
        EXPECT_EQ(standard, KORVELTheme::fallback());
    }
}

TEST(KORVELTheme, StandardSkinTakesTheDesktopsLightPalette) {
    const QPalette& palette = KORVELTheme::standardPalette();
    // Lightness runs from 0 to 255, so 128 or more puts the window colour in the lighter half.
    EXPECT_GE(palette.color(QPalette::Window).lightness(), 128);
    const auto theme = KORVELTheme::fallback();
    EXPECT_EQ(theme.canvas, palette.color(QPalette::Window));
    EXPECT_EQ(theme.surface, palette.color(QPalette::Base));
    EXPECT_EQ(theme.raisedSurface, palette.color(QPalette::Base));
    EXPECT_EQ(theme.accent, palette.color(QPalette::Highlight));
    // The border is the palette's Mid colour made translucent. rgb() leaves the alpha out of this
    // comparison, and the next line checks the alpha by itself.
    EXPECT_EQ(theme.border.rgb(), palette.color(QPalette::Mid).rgb());
    // The tolerance of 0.005 is a little more than one step of an 8-bit alpha (1/255, about
    // 0.0039): 0.55 stored as 140 reads back as about 0.549 and still passes.
    EXPECT_NEAR(theme.border.alphaF(), 0.55, 0.005);
    EXPECT_NEAR(theme.userMessageSurface.alphaF(), 0.12, 0.005);
    EXPECT_EQ(theme.secondaryAccent, QColor("#5856D6"));
}

TEST(KORVELTypography, ScalesTheStyleTableAndChoosesFaces) {
    // The expected families are read from the desktop rather than written down, so the test holds
    // on machines with different fonts installed.
    const QString general = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    const QString fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();

    // Extra large multiplies the table by 1.3: body 13 becomes 16.9 and large title 26 becomes
    // 33.8.
    const KORVELTypography large{KORVELFontSize::extraLarge, KORVELInterfaceSkin::standard, false};
    EXPECT_DOUBLE_EQ(large.font(KORVELTextStyle::body, std::nullopt, KORVELFontVariant::proportional).pointSizeF(), 16.9);
    EXPECT_DOUBLE_EQ(large.scaledPointSize(KORVELTextStyle::largeTitle), 33.8);

    // The fallback to the general family can be seen only where this face is absent. On a machine
    // that has it, the whole block is skipped.
    if (!QFontDatabase::hasFamily("Avenir Next")) {
        const KORVELTypography spaceEra{KORVELFontSize::extraLarge, KORVELInterfaceSkin::techDark, true};
        const QFont body = spaceEra.font(KORVELTextStyle::body, std::nullopt, KORVELFontVariant::proportional);
        EXPECT_EQ(body.family(), general);
        EXPECT_DOUBLE_EQ(body.pointSizeF(), 16.9);
        EXPECT_EQ(spaceEra.nativeFont(KORVELTextStyle::body, KORVELFontVariant::proportional).family(), general);
    }

    const KORVELTypography standard;
    // Asking for monospaced digits through font() keeps the general family, while nativeFont()
    // below answers the same variant with the fixed family and normal weight.
    const QFont digits = standard.font(KORVELTextStyle::caption, KORVELFontWeight::bold, KORVELFontVariant::monospacedDigits);
    EXPECT_EQ(digits.weight(), QFont::Bold);
    EXPECT_EQ(digits.family(), general);
    EXPECT_DOUBLE_EQ(digits.pointSizeF(), 10);
    const QFont native = standard.nativeFont(KORVELTextStyle::caption, KORVELFontVariant::monospacedDigits);
    EXPECT_EQ(native.family(), fixed);
    EXPECT_EQ(native.weight(), QFont::Normal);
    // Equal advances, not QFontInfo::fixedPitch: fontconfig declares no spacing for some
    // monospaced faces (Noto Sans Mono), and Qt then answers false.
    const QFontMetricsF nativeMetrics(native);
    // A narrow letter and a wide one have equal advances only in a monospaced face; the next line
    // extends the check to digits.
    EXPECT_DOUBLE_EQ(nativeMetrics.horizontalAdvance(QStringLiteral("i")), nativeMetrics.horizontalAdvance(QStringLiteral("M")));
    EXPECT_DOUBLE_EQ(nativeMetrics.horizontalAdvance(QStringLiteral("i")), nativeMetrics.horizontalAdvance(QStringLiteral("0")));
    // With no weight given, the headline style supplies its own bold. A given weight replaces it,
    // as ultraLight does in the next check.
    EXPECT_EQ(standard.font(KORVELTextStyle::headline, std::nullopt, KORVELFontVariant::proportional).weight(), QFont::Bold);
    EXPECT_EQ(standard.font(KORVELTextStyle::headline, KORVELFontWeight::ultraLight, KORVELFontVariant::proportional).weight(),
              QFont::ExtraLight);
    EXPECT_EQ(standard.font(KORVELTextStyle::title, KORVELFontWeight::semibold, KORVELFontVariant::proportional).weight(),
              QFont::DemiBold);

    // Of the four pairs checked, only the standard skin in the dark scheme says no. Both tech
    // skins say yes in the dark scheme, so neither the skin nor the scheme decides alone.
    EXPECT_TRUE(KORVELTypography::shouldUseSpaceEraProportionalTypography(KORVELInterfaceSkin::techDark, KORVELColorScheme::dark));
    EXPECT_TRUE(KORVELTypography::shouldUseSpaceEraProportionalTypography(KORVELInterfaceSkin::techLight, KORVELColorScheme::dark));
    EXPECT_TRUE(KORVELTypography::shouldUseSpaceEraProportionalTypography(KORVELInterfaceSkin::standard, KORVELColorScheme::light));
    EXPECT_FALSE(KORVELTypography::shouldUseSpaceEraProportionalTypography(KORVELInterfaceSkin::standard, KORVELColorScheme::dark));
}
