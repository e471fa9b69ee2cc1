#pragma once

#include "KORVELArray/Array.h"

namespace korvel::media::detail {

// RGBA pixels [H, W, 4] (row 0 the top) turned upright for an EXIF orientation: 2 mirrors, 3
// turns by a half turn, 4 flips, 5 transposes, 6 turns a quarter clockwise, 7 transverses, 8
// turns a quarter anticlockwise. 1 and unknown values return the pixels unchanged.
mx::Array orientedPixels(const mx::Array& rgba, int orientation);

// The EXIF orientation that turns a picture clockwise by `degrees` (a multiple of 90).
int orientationForClockwiseRotation(int degrees);

}  // namespace korvel::media::detail
