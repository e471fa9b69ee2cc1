#pragma once

#include <QBrush>
#include <QRect>

class QPainter;

namespace korvel::BandedFill {

// Fills `area` like `QPainter::fillRect`, on the calling thread. Qt's raster engine hands a
// blended fill (a translucent colour, a gradient) of more than about 96 rows to its thread pool
// and waits for the pool's threads; on a busy machine that wait costs more than the fill itself.
// Such fills go in bands of 64 rows; an opaque plain colour, which is a straight copy, goes whole.
void fill(QPainter& painter, const QRect& area, const QBrush& brush);

}  // namespace korvel::BandedFill
