#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

#include "Views/Appearance/KORVELTextStyle.h"

namespace korvel {

// The colour scheme an announcement view forces on its content.
enum class AnnouncementColorScheme { light, dark };

// How the announcement views look: the skin's name, the colour scheme, six colours, two metrics
// (points), a typography switch and a font scale. A plain value, equal and hashed over all twelve
// fields in declared order. Hosts hand it to each view; a view given none uses `standard()`.
// Main thread only (the presets and fonts read the desktop's palette and font database).
struct AnnouncementPalette {
    QString skinName;
    AnnouncementColorScheme colorScheme = AnnouncementColorScheme::light;
    QColor canvas;
    QColor surface;
    QColor raisedSurface;
    QColor border;
    QColor accent;
    QColor secondaryAccent;
    double cornerRadius = 0;
    double panelPadding = 0;
    bool usesSpaceEraTypography = false;
    double fontScale = 1.0;

    // The identifier: the skin's name.
    const QString& id() const { return skinName; }

    // The font of one text style: the style's base size times `fontScale`, in "Avenir Next" when
    // `usesSpaceEraTypography` and the font database has it, else the desktop's general font;
    // `weight` applied when given, the face's regular weight otherwise.
    QFont font(KORVELTextStyle style, std::optional<KORVELFontWeight> weight = std::nullopt) const;

    // A Qt palette in the scheme: `surface` behind, text dark on light or light on dark, the
    // secondary foreground in `PlaceholderText`, `accent` as highlight and link.
    QPalette qtPalette() const;
    // The secondary foreground colour of the scheme.
    QColor secondaryForeground() const;

    // Made once, on first use. `standard` takes the desktop's colours through the `standard`
    // skin's mapping.
    static const AnnouncementPalette& standard();
    static const AnnouncementPalette& techDark();
    static const AnnouncementPalette& techLight();
    // standard, techDark, techLight.
    static const std::vector<AnnouncementPalette>& presets();

    friend bool operator==(const AnnouncementPalette&, const AnnouncementPalette&) = default;
};

std::size_t qHash(const AnnouncementPalette& palette, std::size_t seed = 0) noexcept;

}  // namespace korvel
