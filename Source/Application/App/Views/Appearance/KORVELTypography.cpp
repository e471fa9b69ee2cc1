/*
 * Turns a text style, a font size and a skin into a QFont. The point size is the style's base size
 * times the scale factor, and the family then follows from the variant and from whether the
 * space-era face is both wanted and installed. One method serves general text and accepts a
 * weight, the other serves text editors and takes none.
 */
#include "Views/Appearance/KORVELTypography.h"

#include <QFontDatabase>

namespace korvel {

namespace {

// The weight is set to normal whatever the system font brings; a caller that wants bold sets it
// afterwards.
QFont fixedFont(double pointSize) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(pointSize);
    font.setWeight(QFont::Normal);
    return font;
}

// The style's own font at a size: headlines are bold.
QFont preferredFont(KORVELTextStyle style, double pointSize) {
    QFont font = generalFontAt(pointSize);
    if (style == KORVELTextStyle::headline) font.setWeight(QFont::Bold);
    return font;
}

}  // namespace

bool KORVELTypography::shouldUseSpaceEraProportionalTypography(KORVELInterfaceSkin skin, KORVELColorScheme scheme) {
    if (skin != KORVELInterfaceSkin::standard) return true;
    return scheme == KORVELColorScheme::light;
}

double KORVELTypography::basePointSize(KORVELTextStyle style) { return textStyleBasePointSize(style); }

double KORVELTypography::scaledPointSize(KORVELTextStyle style) const { return basePointSize(style) * scaleFactorOf(size); }

QFont KORVELTypography::font(KORVELTextStyle style, std::optional<KORVELFontWeight> weight, KORVELFontVariant variant) const {
    const double pointSize = scaledPointSize(style);
    QFont result;
    if (variant == KORVELFontVariant::monospaced) {
        result = fixedFont(pointSize);
        // fixedFont knows no style, so the headline weight is added here.
        if (style == KORVELTextStyle::headline) result.setWeight(QFont::Bold);
    } else if (usesSpaceEraProportionalTypography && variant == KORVELFontVariant::proportional && hasSpaceEraFontFace()) {
        result = QFont(spaceEraFamily);
        result.setPointSizeF(pointSize);
        if (style == KORVELTextStyle::headline) result.setWeight(QFont::Bold);
    } else {
        // monospacedDigits also ends here, even where proportional text uses the space-era face.
        result = preferredFont(style, pointSize);
    }
    // Applied last so that an explicit weight beats the headline's bold: a headline asked for in
    // medium comes out medium.
    if (weight) result.setWeight(qtWeight(*weight));
    return result;
}

QFont KORVELTypography::nativeFont(KORVELTextStyle style, KORVELFontVariant variant) const {
    const double pointSize = scaledPointSize(style);
    if (variant != KORVELFontVariant::proportional) return fixedFont(pointSize);
    if (usesSpaceEraProportionalTypography && hasSpaceEraFontFace()) {
        QFont result(spaceEraFamily);
        result.setPointSizeF(pointSize);
        return result;
    }
    return preferredFont(style, pointSize);
}

}  // namespace korvel
