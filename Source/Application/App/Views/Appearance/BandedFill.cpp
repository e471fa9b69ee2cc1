/*
 * Splits blended fills into horizontal bands, and passes opaque colours and shape-relative
 * gradients on in one call.
 */
#include "Views/Appearance/BandedFill.h"

#include <QPainter>

#include <algorithm>

namespace korvel::BandedFill {

namespace {

constexpr int bandHeight = 64;

}  // namespace

void fill(QPainter& painter, const QRect& area, const QBrush& brush) {
    if (area.isEmpty()) return;
    const bool opaqueCopy = brush.style() == Qt::SolidPattern && brush.color().alpha() == 255 &&
                            painter.compositionMode() == QPainter::CompositionMode_SourceOver;
    // A gradient spread over the filled shape would be spread over each band instead.
    const bool shapeGradient = brush.gradient() != nullptr && brush.gradient()->coordinateMode() != QGradient::LogicalMode;
    if (opaqueCopy || shapeGradient) {
        painter.fillRect(area, brush);
        return;
    }
    // Bands meet without overlapping, since a blended row painted twice would come out stronger.
    // For top 10 and height 150 they start at 10, 74 and 138, with heights 64, 64 and 22.
    for (int top = area.top(); top <= area.bottom(); top += bandHeight) {
        painter.fillRect(QRect(area.left(), top, area.width(), std::min(bandHeight, area.bottom() + 1 - top)), brush);
    }
}

}  // namespace korvel::BandedFill
