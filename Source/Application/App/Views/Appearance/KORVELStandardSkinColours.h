#pragma once

#include <QColor>
#include <QPalette>

namespace korvel {

// How the `standard` skin maps the desktop's palette to its colours. The theme and the
// announcement palette both take them from here, so the two never disagree. Main thread only.
struct KORVELStandardSkinColours {
    QColor canvas;           // Window
    QColor surface;          // Base
    QColor raisedSurface;    // Base: the desktop has no separate text background
    QColor border;           // Mid at opacity 0.55
    QColor accent;           // Highlight
    QColor secondaryAccent;  // a fixed indigo: the desktop has no second accent

    // Taken from `standardSkinPalette()`.
    static KORVELStandardSkinColours current();
};

// The desktop palette the `standard` skin uses, taken once, at first use: the application's
// palette, or, when that one is dark (window lightness below 128), Fusion's light palette with
// the desktop's highlight kept as the accent. The scheme follows the skin, never the desktop.
const QPalette& standardSkinPalette();

}  // namespace korvel
