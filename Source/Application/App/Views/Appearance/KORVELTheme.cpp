/*
 * Builds a complete theme value for a skin and scheme. The standard skin takes its colours from
 * the shared desktop palette, while the two tech skins use fixed colours and share one set of
 * metrics apart from their shadows. Resolving picks one of four builders and returns a fresh
 * value; the fallback keeps a single resolved theme for callers that need a lasting reference.
 */
#include "Views/Appearance/KORVELTheme.h"

#include "Views/Appearance/KORVELStandardSkinColours.h"

namespace korvel {

namespace {

// Components and opacity run from 0 to 1.
QColor rgb(double red, double green, double blue, double opacity = 1.0) { return QColor::fromRgbF(red, green, blue, opacity); }

// Keeps the hue and multiplies the opacity: an opaque accent times 0.12 is a faint tint that lets
// the surface behind it show through.
QColor times(QColor colour, double factor) {
    colour.setAlphaF(colour.alphaF() * factor);
    return colour;
}

// The desktop palette offers fewer distinct colours than a theme has fields, so the sidebar
// repeats the canvas, and the composer and assistant messages repeat the surface.
KORVELTheme standardTheme() {
    const KORVELStandardSkinColours colours = KORVELStandardSkinColours::current();
    const QColor accent = colours.accent;
    KORVELTheme theme;
    theme.skin = KORVELInterfaceSkin::standard;
    theme.canvas = colours.canvas;
    theme.sidebar = theme.canvas;
    theme.surface = colours.surface;
    theme.raisedSurface = colours.raisedSurface;
    theme.composerSurface = theme.surface;
    theme.userMessageSurface = times(accent, 0.12);
    theme.assistantMessageSurface = theme.surface;
    theme.border = colours.border;
    theme.accent = accent;
    theme.secondaryAccent = colours.secondaryAccent;
    theme.selection = times(accent, 0.72);
    theme.cornerRadius = 14;
    theme.messageCornerRadius = 14;
    theme.panelPadding = 20;
    theme.contentSpacing = 24;
    theme.sidebarMinimumWidth = 190;
    theme.sidebarIdealWidth = 220;
    theme.sidebarMaximumWidth = 260;
    theme.shadowOpacity = 0;
    theme.shadowRadius = 0;
    return theme;
}

// Sets every metric field for the tech skins, so a metric added to the theme needs a value here
// and in the standard builder; otherwise it keeps its default of 0.
void techMetrics(KORVELTheme& theme, double shadowOpacity, double shadowRadius) {
    theme.cornerRadius = 18;
    theme.messageCornerRadius = 18;
    theme.panelPadding = 22;
    theme.contentSpacing = 26;
    theme.sidebarMinimumWidth = 200;
    theme.sidebarIdealWidth = 232;
    theme.sidebarMaximumWidth = 280;
    theme.shadowOpacity = shadowOpacity;
    theme.shadowRadius = shadowRadius;
}

// The dark skin under the light scheme: its surfaces are light, yet the skin field still says
// techDark. Code that needs to know whether the colours are dark cannot tell from that field
// alone.
KORVELTheme techDarkLight() {
    KORVELTheme theme;
    theme.skin = KORVELInterfaceSkin::techDark;
    theme.canvas = rgb(0.925, 0.914, 0.902);
    theme.sidebar = rgb(0.858, 0.837, 0.817);
    theme.surface = rgb(0.969, 0.958, 0.945);
    theme.raisedSurface = rgb(0.992, 0.985, 0.974);
    theme.composerSurface = rgb(0.952, 0.937, 0.92);
    theme.userMessageSurface = rgb(0.988, 0.838, 0.76);
    theme.assistantMessageSurface = rgb(0.938, 0.918, 0.895);
    theme.border = rgb(0.205, 0.17, 0.15, 0.34);
    theme.accent = rgb(0.72, 0.055, 0.025);
    theme.secondaryAccent = rgb(0.93, 0.25, 0.02);
    // Derived from the accent, so the accent must be assigned first.
    theme.selection = times(theme.accent, 0.8);
    techMetrics(theme, 0.12, 8);
    return theme;
}

KORVELTheme techDarkDark() {
    KORVELTheme theme;
    theme.skin = KORVELInterfaceSkin::techDark;
    theme.canvas = rgb(0.018, 0.014, 0.014);
    theme.sidebar = rgb(0.035, 0.027, 0.026);
    theme.surface = rgb(0.06, 0.044, 0.042);
    theme.raisedSurface = rgb(0.09, 0.065, 0.06);
    theme.composerSurface = rgb(0.05, 0.035, 0.034);
    theme.userMessageSurface = rgb(0.205, 0.048, 0.025);
    theme.assistantMessageSurface = rgb(0.075, 0.054, 0.05);
    theme.border = rgb(0.8, 0.73, 0.68, 0.32);
    theme.accent = rgb(1, 0.25, 0.025);
    theme.secondaryAccent = rgb(0.78, 0.02, 0.01);
    // The selection is the accent at 0.88 here, stronger than the 0.8 of the light variant.
    theme.selection = times(theme.accent, 0.88);
    techMetrics(theme, 0.32, 10);
    return theme;
}

// The one builder for this skin, used under both schemes.
KORVELTheme techLight() {
    KORVELTheme theme;
    theme.skin = KORVELInterfaceSkin::techLight;
    theme.canvas = rgb(0.965, 0.937, 0.898);
    theme.sidebar = rgb(0.929, 0.878, 0.808);
    theme.surface = rgb(0.98, 0.96, 0.929);
    theme.raisedSurface = rgb(0.993, 0.98, 0.958);
    theme.composerSurface = rgb(0.958, 0.922, 0.868);
    theme.userMessageSurface = rgb(0.957, 0.788, 0.647);
    theme.assistantMessageSurface = rgb(0.945, 0.91, 0.855);
    theme.border = rgb(0.16, 0.1, 0.09, 0.3);
    theme.accent = rgb(0.631, 0.106, 0.133);
    theme.secondaryAccent = rgb(0.851, 0.467, 0.341);
    theme.selection = times(theme.accent, 0.78);
    techMetrics(theme, 0.1, 7);
    return theme;
}

}  // namespace

const QPalette& KORVELTheme::standardPalette() { return standardSkinPalette(); }

KORVELTheme KORVELTheme::resolve(KORVELInterfaceSkin skin, KORVELColorScheme scheme) {
    switch (skin) {
        case KORVELInterfaceSkin::standard: return standardTheme();
        case KORVELInterfaceSkin::techDark: return scheme == KORVELColorScheme::dark ? techDarkDark() : techDarkLight();
        case KORVELInterfaceSkin::techLight: return techLight();
    }
    // Reached only by a value outside the enumeration, which gets the standard theme.
    return standardTheme();
}

const KORVELTheme& KORVELTheme::fallback() {
    // Resolved on the first call and kept, so the returned reference stays valid while the program
    // runs.
    static const KORVELTheme theme = resolve(KORVELInterfaceSkin::standard, KORVELColorScheme::light);
    return theme;
}

}  // namespace korvel
