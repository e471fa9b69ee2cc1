/*
 * Translates the resolved theme and font size into the single value the announcement views read,
 * keeping no state.
 */
#include "Views/Announcements/AnnouncementThemePalette.h"

#include "Views/Appearance/KORVELTypography.h"

namespace korvel {

AnnouncementPalette announcementPalette(const KORVELTheme& theme, KORVELFontSize fontSize) {
    // The returned scheme and the typography rule both derive from this flag, so they can't
    // disagree.
    const bool dark = theme.skin == KORVELInterfaceSkin::techDark;
    const KORVELColorScheme scheme = dark ? KORVELColorScheme::dark : KORVELColorScheme::light;
    QString name;
    switch (theme.skin) {
        case KORVELInterfaceSkin::standard: name = QStringLiteral("Standard"); break;
        case KORVELInterfaceSkin::techDark: name = QStringLiteral("Tech-Dark"); break;
        case KORVELInterfaceSkin::techLight: name = QStringLiteral("Tech-Light"); break;
    }
    // Values are matched by position, so their order must follow AnnouncementPalette; swapping two
    // colours would still compile.
    return {name,
            dark ? AnnouncementColorScheme::dark : AnnouncementColorScheme::light,
            theme.canvas,
            theme.surface,
            theme.raisedSurface,
            theme.border,
            theme.accent,
            theme.secondaryAccent,
            theme.cornerRadius,
            theme.panelPadding,
            KORVELTypography::shouldUseSpaceEraProportionalTypography(theme.skin, scheme),
            scaleFactorOf(fontSize)};
}

}  // namespace korvel
