#pragma once

#include "KORVELArray/Array.h"

namespace korvel::mx {

// The one operation that changes memory an array already holds, for buffers that are filled a
// piece at a time (a key/value cache that grows by a few positions per step without copying what
// it holds).
//
// Writes `update`, broadcast to the region's shape and converted to `buffer`'s dtype, into the
// region start[i] ≤ index < stop[i] of `buffer`, in place. This breaks the rule that arrays are
// values: every array that views the same buffer, made before or after the call, sees the new
// elements. The caller makes sure that no thread reads the region while it is written. An
// `update` that views the same buffer is read completely before anything is written.
//
// Throws ArrayError, writing nothing, when the region lies outside `buffer` (bounds are not
// clamped and may not be negative), when `update` does not broadcast to it, when `buffer` views
// memory this library did not allocate (a mapped file), or when the region repeats an element
// (a broadcast view).
void slice_update_in_place(const Array& buffer, const Array& update, const Shape& start, const Shape& stop);

}  // namespace korvel::mx
