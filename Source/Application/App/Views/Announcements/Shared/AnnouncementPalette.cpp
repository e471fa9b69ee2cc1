/*
 * Builds the three preset palettes and derives from a palette's fields what widgets need: fonts,
 * the secondary text colour, a full Qt palette and a hash. Each preset is a function-local static,
 * built by its make function at the first call and then handed out by reference. Text colours are
 * not stored in the palette; they follow from its colour scheme alone.
 */
#include "Views/Announcements/Shared/AnnouncementPalette.h"

#include <QHashFunctions>

#include "Views/Appearance/KORVELStandardSkinColours.h"

namespace korvel {

namespace {

QColor rgb(double red, double green, double blue, double opacity = 1.0) { return QColor::fromRgbF(red, green, blue, opacity); }

// The make functions fill the struct by position, so their values have to stay in the order in
// which the fields are declared. The last four are the corner radius, the panel padding, the
// typography switch and the font scale.
AnnouncementPalette makeStandard() {
    const KORVELStandardSkinColours colours = KORVELStandardSkinColours::current();
    return {QStringLiteral("Standard"), AnnouncementColorScheme::light, colours.canvas, colours.surface, colours.raisedSurface,
            colours.border, colours.accent, colours.secondaryAccent, 14, 20, true, 1.0};
}

AnnouncementPalette makeTechDark() {
    return {QStringLiteral("Tech-Dark"), AnnouncementColorScheme::dark, rgb(0.018, 0.014, 0.014), rgb(0.06, 0.044, 0.042),
            rgb(0.09, 0.065, 0.06), rgb(0.8, 0.73, 0.68, 0.32), rgb(1.0, 0.25, 0.025), rgb(0.78, 0.02, 0.01), 18, 22, true, 1.0};
}

AnnouncementPalette makeTechLight() {
    return {QStringLiteral("Tech-Light"), AnnouncementColorScheme::light, rgb(0.965, 0.937, 0.898), rgb(0.98, 0.96, 0.929),
            rgb(0.993, 0.98, 0.958), rgb(0.16, 0.1, 0.09, 0.3), rgb(0.631, 0.106, 0.133), rgb(0.851, 0.467, 0.341), 18, 22, true, 1.0};
}

QColor primaryForeground(AnnouncementColorScheme scheme) {
    return scheme == AnnouncementColorScheme::dark ? QColor(0xF2, 0xEE, 0xEB) : QColor(0x1D, 0x1D, 0x1F);
}

// QColor equality tells an RGB colour from the same colour held as HSV, a difference that rgba64()
// converts away. Hashing the spec as well keeps such unequal colours apart.
std::size_t hashColour(const QColor& colour, std::size_t seed) {
    return ::qHash(static_cast<quint64>(colour.rgba64()), ::qHash(static_cast<int>(colour.spec()), seed));
}

}  // namespace

QFont AnnouncementPalette::font(KORVELTextStyle style, std::optional<KORVELFontWeight> weight) const {
    // A base size of 13 at a scale of 1.5 gives 19.5; the fraction survives because the size is
    // set as a floating-point value.
    const double size = textStyleBasePointSize(style) * fontScale;
    QFont result;
    // Qt silently substitutes another face for a family it lacks, so the face is looked up first
    // and the general font used when it is absent.
    if (usesSpaceEraTypography && hasSpaceEraFontFace()) {
        result = QFont(QString::fromLatin1(spaceEraFontFamily));
        result.setPointSizeF(size);
    } else {
        result = generalFontAt(size);
    }
    if (weight) result.setWeight(qtWeight(*weight));
    return result;
}

QColor AnnouncementPalette::secondaryForeground() const {
    QColor colour = primaryForeground(colorScheme);
    colour.setAlphaF(colorScheme == AnnouncementColorScheme::dark ? 0.62 : 0.58);
    return colour;
}

QPalette AnnouncementPalette::qtPalette() const {
    // The dark scheme starts from a single button colour, from which Qt derives the remaining
    // roles. Roles not set in the loop below keep what this starting palette gives them.
    QPalette palette = colorScheme == AnnouncementColorScheme::light ? standardSkinPalette() : QPalette(QColor(0x3A, 0x34, 0x32));
    const QColor text = primaryForeground(colorScheme);
    const QColor disabledText = secondaryForeground();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        // Disabled text differs from the other groups only by its opacity, since the secondary
        // colour is the primary one made translucent.
        const bool disabled = group == QPalette::Disabled;
        palette.setColor(group, QPalette::Window, surface);
        palette.setColor(group, QPalette::Base, surface);
        palette.setColor(group, QPalette::AlternateBase, raisedSurface);
        palette.setColor(group, QPalette::Button, raisedSurface);
        palette.setColor(group, QPalette::WindowText, disabled ? disabledText : text);
        palette.setColor(group, QPalette::Text, disabled ? disabledText : text);
        palette.setColor(group, QPalette::ButtonText, disabled ? disabledText : text);
        palette.setColor(group, QPalette::PlaceholderText, secondaryForeground());
        palette.setColor(group, QPalette::Highlight, accent);
        palette.setColor(group, QPalette::HighlightedText, Qt::white);
        palette.setColor(group, QPalette::Link, accent);
        palette.setColor(group, QPalette::Mid, border);
    }
    return palette;
}

const AnnouncementPalette& AnnouncementPalette::standard() {
    // The desktop's colours are captured at the first call, so a later change of them does not
    // reach this palette.
    static const AnnouncementPalette palette = makeStandard();
    return palette;
}

const AnnouncementPalette& AnnouncementPalette::techDark() {
    static const AnnouncementPalette palette = makeTechDark();
    return palette;
}

const AnnouncementPalette& AnnouncementPalette::techLight() {
    static const AnnouncementPalette palette = makeTechLight();
    return palette;
}

const std::vector<AnnouncementPalette>& AnnouncementPalette::presets() {
    // The list holds copies: an entry equals its preset but lives at another address, so compare
    // by value.
    static const std::vector<AnnouncementPalette> all{standard(), techDark(), techLight()};
    return all;
}

std::size_t qHash(const AnnouncementPalette& palette, std::size_t seed) noexcept {
    // Each result seeds the next, so the order counts: two palettes with canvas and surface
    // swapped feed different sequences.
    seed = ::qHash(palette.skinName, seed);
    seed = ::qHash(static_cast<int>(palette.colorScheme), seed);
    for (const QColor* colour : {&palette.canvas, &palette.surface, &palette.raisedSurface, &palette.border, &palette.accent,
                                 &palette.secondaryAccent}) {
        seed = hashColour(*colour, seed);
    }
    seed = ::qHash(palette.cornerRadius, seed);
    seed = ::qHash(palette.panelPadding, seed);
    seed = ::qHash(palette.usesSpaceEraTypography, seed);
    return ::qHash(palette.fontScale, seed);
}

}  // namespace korvel
