#pragma once

#include <QColor>
#include <QPalette>

#include "Appearance/KORVELAppearanceValues.h"

namespace korvel {

// The colours and metrics of one skin under one colour scheme; metrics in points. Views take
// every colour, radius, spacing and sidebar width from here.
struct KORVELTheme {
    KORVELInterfaceSkin skin = KORVELInterfaceSkin::standard;
    QColor canvas;
    QColor sidebar;
    QColor surface;
    QColor raisedSurface;
    QColor composerSurface;
    QColor userMessageSurface;
    QColor assistantMessageSurface;
    QColor border;
    QColor accent;
    QColor secondaryAccent;
    QColor selection;
    double cornerRadius = 0;
    double messageCornerRadius = 0;
    double panelPadding = 0;
    double contentSpacing = 0;
    double sidebarMinimumWidth = 0;
    double sidebarIdealWidth = 0;
    double sidebarMaximumWidth = 0;
    double shadowOpacity = 0;
    double shadowRadius = 0;

    friend bool operator==(const KORVELTheme&, const KORVELTheme&) = default;

    // Pure: equal arguments give equal themes. `standard` ignores the scheme and takes the
    // desktop's palette as the program started (see `standardPalette`); `techLight` ignores it too.
    static KORVELTheme resolve(KORVELInterfaceSkin skin, KORVELColorScheme scheme);

    // The theme a widget outside every themed root reads: `standard` under the light scheme.
    static const KORVELTheme& fallback();

    // The desktop palette the `standard` skin uses, taken once, at first use: the application's
    // palette, or, when that one is dark (window lightness below 128), Fusion's light palette with
    // the desktop's highlight kept as the accent. The scheme follows the skin, never the desktop.
    static const QPalette& standardPalette();
};

}  // namespace korvel
