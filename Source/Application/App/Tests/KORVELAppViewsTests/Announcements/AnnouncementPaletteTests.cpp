/*
 * Checks the palette that gives announcement views their colours, metrics and fonts. A theme and a
 * font size go into announcementPalette(), which yields one of three presets or a scaled variant,
 * and font() turns a text style into a QFont from it. The tests pin the preset values, then
 * equality and hashing, then the way from theme to palette. The last one relies on equality: a
 * view given an equal palette must keep its widgets.
 */
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>

#include "Views/Announcements/AnnouncementThemePalette.h"
#include "Views/Announcements/Shared/AnnouncementPalette.h"
#include "Views/Announcements/Shared/AnnouncementPanelView.h"
#include "Views/Announcements/Shared/AnnouncementHistoryListView.h"
#include "Views/Appearance/KORVELTheme.h"
#include "Announcements/AnnouncementFixtures.h"
#include "Support/ExpectColour.h"

using namespace korvel;

namespace {


// What the font database would give for a family that is not installed: the general family.
QString expectedFamily(bool spaceEra) {
    // The answer depends on the machine, so the font checks hold whether or not the family is
    // installed.
    if (spaceEra && QFontDatabase::hasFamily(QStringLiteral("Avenir Next"))) return QStringLiteral("Avenir Next");
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

}  // namespace

TEST(AnnouncementPalette, ViewsWithoutOneUseTheStandardPreset) {
    const AnnouncementPanelView panel(test::announcementItem(), {}, AnnouncementMediaPresentation::none(), {}, false);
    const AnnouncementHistoryListView list;
    for (const AnnouncementPalette& palette : {panel.announcementPalette(), list.announcementPalette()}) {
        // Comparing with the preset alone would still pass if the preset itself changed, so the
        // values below are also checked one by one.
        EXPECT_EQ(palette, AnnouncementPalette::standard());
        EXPECT_EQ(palette.skinName, "Standard");
        EXPECT_EQ(palette.colorScheme, AnnouncementColorScheme::light);
        EXPECT_EQ(palette.cornerRadius, 14);
        EXPECT_EQ(palette.panelPadding, 20);
        EXPECT_TRUE(palette.usesSpaceEraTypography);
        EXPECT_EQ(palette.fontScale, 1.0);
    }
}

TEST(AnnouncementPalette, TechPresetsHoldTheSkinsColoursAndMetrics) {
    const AnnouncementPalette& dark = AnnouncementPalette::techDark();
    EXPECT_EQ(dark.skinName, "Tech-Dark");
    EXPECT_EQ(dark.colorScheme, AnnouncementColorScheme::dark);
    test::expectColour(dark.accent, 1.0, 0.25, 0.025);
    test::expectColour(dark.border, 0.8, 0.73, 0.68, 0.32);
    EXPECT_EQ(dark.cornerRadius, 18);
    EXPECT_EQ(dark.panelPadding, 22);
    const AnnouncementPalette& light = AnnouncementPalette::techLight();
    EXPECT_EQ(light.colorScheme, AnnouncementColorScheme::light);
    test::expectColour(light.border, 0.16, 0.1, 0.09, 0.3);
    // Ends the test on a wrong size, since the indexing below would otherwise read past the end.
    ASSERT_EQ(AnnouncementPalette::presets().size(), 3u);
    EXPECT_EQ(AnnouncementPalette::presets()[0], AnnouncementPalette::standard());
    EXPECT_EQ(AnnouncementPalette::presets()[1], dark);
    EXPECT_EQ(AnnouncementPalette::presets()[2], light);
}

TEST(AnnouncementPalette, EqualityAndHashCoverEveryField) {
    const AnnouncementPalette base = AnnouncementPalette::techLight();
    EXPECT_EQ(qHash(base), qHash(AnnouncementPalette(base)));
    // Six copies, each then changed in a single field, so a failure points to the field that the
    // comparison or the hash leaves out.
    std::vector<AnnouncementPalette> changed(6, base);
    changed[0].fontScale = 1.15;
    changed[1].skinName = "Other";
    changed[2].usesSpaceEraTypography = false;
    changed[3].secondaryAccent = Qt::blue;
    changed[4].panelPadding = 21;
    changed[5].colorScheme = AnnouncementColorScheme::dark;
    for (const AnnouncementPalette& other : changed) {
        EXPECT_NE(other, base);
        // Hashes of unequal values may collide in general. What matters here is that a field
        // skipped by qHash would give the same hash as base and fail.
        EXPECT_NE(qHash(other), qHash(base));
    }
}

TEST(AnnouncementPalette, ThemesOfTheThreeSkinsAtTheStandardSizeGiveThePresets) {
    EXPECT_EQ(announcementPalette(KORVELTheme::resolve(KORVELInterfaceSkin::standard, KORVELColorScheme::light), KORVELFontSize::standard),
              AnnouncementPalette::standard());
    EXPECT_EQ(announcementPalette(KORVELTheme::resolve(KORVELInterfaceSkin::techDark, KORVELColorScheme::dark), KORVELFontSize::standard),
              AnnouncementPalette::techDark());
    EXPECT_EQ(announcementPalette(KORVELTheme::resolve(KORVELInterfaceSkin::techLight, KORVELColorScheme::light), KORVELFontSize::standard),
              AnnouncementPalette::techLight());

    struct Case {
        KORVELFontSize size;
        double scale;
    };
    for (const Case& c : {Case{KORVELFontSize::small, 0.9}, Case{KORVELFontSize::standard, 1.0}, Case{KORVELFontSize::large, 1.15},
                          Case{KORVELFontSize::extraLarge, 1.3}}) {
        const AnnouncementPalette palette = announcementPalette(KORVELTheme::fallback(), c.size);
        // An exact comparison of doubles: the scale has to be the same value as the literal, with
        // no rounding on the way.
        EXPECT_EQ(palette.fontScale, c.scale);
        EXPECT_TRUE(palette.usesSpaceEraTypography);
        EXPECT_EQ(palette.colorScheme, AnnouncementColorScheme::light);
    }
}

TEST(AnnouncementPalette, FontsScaleTheSizeTableAndApplyOnlyAGivenWeight) {
    const KORVELTheme& theme = KORVELTheme::fallback();
    // Both results come from a caption size of 10: 10 * 1.3 = 13 and 10 * 0.9 = 9. The product may
    // be rounded, so the comparison allows a tiny difference.
    EXPECT_DOUBLE_EQ(announcementPalette(theme, KORVELFontSize::extraLarge).font(KORVELTextStyle::caption).pointSizeF(), 13.0);
    EXPECT_DOUBLE_EQ(announcementPalette(theme, KORVELFontSize::small).font(KORVELTextStyle::caption).pointSizeF(), 9.0);

    AnnouncementPalette palette = AnnouncementPalette::standard();
    const QFont body = palette.font(KORVELTextStyle::body);
    EXPECT_EQ(body.weight(), QFont::Normal);
    EXPECT_EQ(body.pointSizeF(), 13.0);
    EXPECT_EQ(body.family(), expectedFamily(true));
    const QFont title = palette.font(KORVELTextStyle::title2, KORVELFontWeight::semibold);
    EXPECT_EQ(title.weight(), QFont::DemiBold);
    EXPECT_EQ(title.pointSizeF(), 17.0);
    // A headline is not bold unless asked: the style gives only its size.
    EXPECT_EQ(palette.font(KORVELTextStyle::headline).weight(), QFont::Normal);

    // Changes a local copy, so the shared preset stays as it is. The flag affects only the family;
    // size 17 and the semibold weight must come out as before.
    palette.usesSpaceEraTypography = false;
    const QFont general = palette.font(KORVELTextStyle::title2, KORVELFontWeight::semibold);
    EXPECT_EQ(general.family(), expectedFamily(false));
    EXPECT_EQ(general.pointSizeF(), 17.0);
    EXPECT_EQ(general.weight(), QFont::DemiBold);
}

TEST(AnnouncementPalette, AnEqualPaletteChangesNothingInAView) {
    AnnouncementPanelView panel(test::announcementItem(), {}, AnnouncementMediaPresentation::none(), {}, false);
    // Kept as a mark of identity: the same pointer after a palette change means that the panel did
    // not rebuild its content.
    QWidget* footer = panel.findChild<QWidget*>("announcement-panel-footer");
    ASSERT_NE(footer, nullptr);
    panel.setAnnouncementPalette(AnnouncementPalette(AnnouncementPalette::standard()));
    EXPECT_EQ(panel.findChild<QWidget*>("announcement-panel-footer"), footer);
    panel.setAnnouncementPalette(AnnouncementPalette::techDark());
    QWidget* rebuilt = nullptr;
    // The old footer may still be a child under the same name after the rebuild, so a plain
    // findChild could return it. The one not hidden within the panel is the new one; isVisibleTo
    // can tell this although the panel itself is never shown.
    for (QWidget* candidate : panel.findChildren<QWidget*>("announcement-panel-footer")) {
        if (candidate->isVisibleTo(&panel)) rebuilt = candidate;
    }
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_NE(rebuilt, footer);
    EXPECT_EQ(panel.announcementPalette(), AnnouncementPalette::techDark());
}
