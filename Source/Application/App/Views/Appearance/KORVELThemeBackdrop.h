#pragma once

#include <QRectF>

#include "Views/Appearance/KORVELTheme.h"

class QPainter;

namespace korvel {

// The decorative background of a skin: the canvas colour, and for the tech skins a diagonal
// gradient and a faint line drawing (circles, spokes and traces for techDark; octagons and spokes
// for techLight) around a point right of and above the centre. Coordinates grow downwards.
namespace KORVELThemeBackdrop {

void paint(QPainter& painter, const QRectF& area, const KORVELTheme& theme);

}  // namespace KORVELThemeBackdrop

}  // namespace korvel
