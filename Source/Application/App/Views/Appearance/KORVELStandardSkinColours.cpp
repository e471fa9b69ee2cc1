/*
 * Settles one light palette for the whole run and derives the standard skin's colours from it. The
 * palette is kept in a function-local static, so later desktop palette changes do not reach it,
 * while the colour set is rebuilt from it on each call.
 */
#include "Views/Appearance/KORVELStandardSkinColours.h"

#include <QGuiApplication>
#include <QStyle>
#include <QStyleFactory>

#include <memory>

namespace korvel {

namespace {

QPalette takeStandardPalette() {
    const QPalette desktop = QGuiApplication::palette();
    if (desktop.color(QPalette::Active, QPalette::Window).lightness() >= 128) return desktop;
    // The factory hands over ownership and returns null for an unavailable style, in which case
    // the desktop palette is used as it is.
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
    QPalette light = fusion ? fusion->standardPalette() : desktop;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        light.setColor(group, QPalette::Highlight, desktop.color(group, QPalette::Highlight));
    }
    return light;
}

}  // namespace

const QPalette& standardSkinPalette() {
    static const QPalette palette = takeStandardPalette();
    return palette;
}

KORVELStandardSkinColours KORVELStandardSkinColours::current() {
    const QPalette& palette = standardSkinPalette();
    KORVELStandardSkinColours colours;
    colours.canvas = palette.color(QPalette::Active, QPalette::Window);
    colours.surface = palette.color(QPalette::Active, QPalette::Base);
    colours.raisedSurface = colours.surface;
    colours.border = palette.color(QPalette::Active, QPalette::Mid);
    // Multiplies the existing opacity, so an opaque Mid becomes 0.55.
    colours.border.setAlphaF(colours.border.alphaF() * 0.55);
    colours.accent = palette.color(QPalette::Active, QPalette::Highlight);
    colours.secondaryAccent = QColor(0x58, 0x56, 0xD6);
    return colours;
}

}  // namespace korvel
