/*
 * Maps a status tone to a colour, fixed for results and taken from the theme or the widget's
 * palette otherwise.
 */
#include "Views/LocalModels/LocalModelsTone.h"

#include <QWidget>

#include "Views/Appearance/KORVELThemedRoot.h"

namespace korvel {

QColor localModelsToneColour(ModelCatalogueStatusTone tone, const QWidget& widget) {
    switch (tone) {
        case ModelCatalogueStatusTone::success: return QColor(0x24, 0x8a, 0x3d);
        case ModelCatalogueStatusTone::warning: return QColor(0xc9, 0x6a, 0x00);
        case ModelCatalogueStatusTone::error: return QColor(0xd1, 0x24, 0x2f);
        case ModelCatalogueStatusTone::activity: return KORVELThemedRoot::themeFor(&widget).accent;
        case ModelCatalogueStatusTone::neutral: break;
    }
    QColor colour = widget.palette().color(QPalette::WindowText);
    // Scales the alpha the text already has, so text at 0.5 comes out at 0.31.
    colour.setAlphaF(colour.alphaF() * 0.62);
    return colour;
}

}  // namespace korvel
