#pragma once

#include <QFont>

#include <optional>

#include "Appearance/KORVELAppearanceValues.h"
#include "Views/Appearance/KORVELTextStyle.h"

namespace korvel {

// Proportional text, the fixed-width face, or proportional text with even-width digits.
enum class KORVELFontVariant { proportional, monospaced, monospacedDigits };

// The fonts of one font size and skin. A plain value; main thread only (it asks the font
// database).
struct KORVELTypography {
    KORVELFontSize size = KORVELFontSize::standard;
    KORVELInterfaceSkin skin = KORVELInterfaceSkin::standard;
    // Proportional text in the display face "Avenir Next", where the machine has it.
    bool usesSpaceEraProportionalTypography = false;

    friend bool operator==(const KORVELTypography&, const KORVELTypography&) = default;

    static constexpr const char* spaceEraFamily = spaceEraFontFamily;

    // True for both tech skins; for `standard` exactly under the light scheme.
    static bool shouldUseSpaceEraProportionalTypography(KORVELInterfaceSkin skin, KORVELColorScheme scheme);

    // The style's size in points at the standard font size.
    static double basePointSize(KORVELTextStyle style);
    // basePointSize times the size's scale factor.
    double scaledPointSize(KORVELTextStyle style) const;

    // The font for a style: the display face for proportional space-era text when installed,
    // otherwise the desktop's general family; headlines are bold unless a weight is given;
    // `monospaced` is the desktop's fixed font. `monospacedDigits` keeps the proportional face,
    // whose digits are of even width already (no OpenType feature switch in this Qt).
    QFont font(KORVELTextStyle style, std::optional<KORVELFontWeight> weight, KORVELFontVariant variant) const;
    // The font for text-editing widgets: both monospaced variants are the fixed font at regular
    // weight; no weight is ever applied.
    QFont nativeFont(KORVELTextStyle style, KORVELFontVariant variant) const;
};

}  // namespace korvel
