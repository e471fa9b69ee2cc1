#pragma once

#include <QFont>

#include <array>

namespace korvel {

// The text styles views ask for; each has a base size in points (the desktop has no text styles
// of its own, so the sizes are a fixed table in the desktop's general font family).
enum class KORVELTextStyle { largeTitle, title, title2, title3, headline, subheadline, body, callout, footnote, caption, caption2 };
inline constexpr std::array<KORVELTextStyle, 11> allTextStyles{
    KORVELTextStyle::largeTitle, KORVELTextStyle::title,    KORVELTextStyle::title2,  KORVELTextStyle::title3,
    KORVELTextStyle::headline,   KORVELTextStyle::subheadline, KORVELTextStyle::body, KORVELTextStyle::callout,
    KORVELTextStyle::footnote,   KORVELTextStyle::caption,  KORVELTextStyle::caption2};

// The weights views give.
enum class KORVELFontWeight { ultraLight, light, regular, medium, semibold, bold, heavy };

// The one size table: a style's size in points at the standard font size. Every font of the
// application and of the announcement views is this size times a scale factor.
constexpr double textStyleBasePointSize(KORVELTextStyle style) {
    switch (style) {
        case KORVELTextStyle::largeTitle: return 26;
        case KORVELTextStyle::title: return 22;
        case KORVELTextStyle::title2: return 17;
        case KORVELTextStyle::title3: return 15;
        case KORVELTextStyle::headline: return 13;
        case KORVELTextStyle::subheadline: return 11;
        case KORVELTextStyle::body: return 13;
        case KORVELTextStyle::callout: return 12;
        case KORVELTextStyle::footnote: return 10;
        case KORVELTextStyle::caption: return 10;
        case KORVELTextStyle::caption2: return 10;
    }
    return 13;
}

QFont::Weight qtWeight(KORVELFontWeight weight);

// The display face of space-era text, and whether the font database has it. The answer is kept
// until the application's fonts change (fontconfig alias lookups are too slow for every refresh).
// Main thread only.
inline constexpr const char* spaceEraFontFamily = "Avenir Next";
bool hasSpaceEraFontFace();

// The desktop's general font at `pointSize`, regular weight.
QFont generalFontAt(double pointSize);

}  // namespace korvel
