#pragma once

#include <vector>

#include "KORVELArray/Array.h"

namespace korvel::mx {

// Shape and layout operations. Negative axes count from the end. Those marked "view" share the
// input's buffer and copy nothing; the others make a new contiguous array. All throw ArrayError
// on shapes or axes that do not fit.

// View when the input is contiguous, otherwise a copy. One dimension may be -1 (inferred).
Array reshape(const Array& a, Shape shape);
// Axes start…end (inclusive) merged into one.
Array flatten(const Array& a, int startAxis = 0, int endAxis = -1);
// View. `axes` is a permutation of all axes; without it the axes are reversed.
Array transpose(const Array& a, const std::vector<int>& axes);
Array transpose(const Array& a);
Array swapaxes(const Array& a, int axis1, int axis2);
Array moveaxis(const Array& a, int source, int destination);
// View. New axes of length 1 at the given positions of the result.
Array expand_dims(const Array& a, int axis);
Array expand_dims(const Array& a, const std::vector<int>& axes);
// View. Removes the given axes (which must have length 1), or every axis of length 1.
Array squeeze(const Array& a, const std::vector<int>& axes);
Array squeeze(const Array& a);
// View with stride 0 along broadcast axes. Shapes align at the trailing axis.
Array broadcast_to(const Array& a, const Shape& shape);
Shape broadcast_shapes(const Shape& a, const Shape& b);
std::vector<Array> broadcast_arrays(const std::vector<Array>& arrays);

// View of elements start[i], start[i] + strides[i], … before stop[i] on every axis. Bounds are
// clamped as Python slicing does (negative values count from the end); strides may be negative.
Array slice(const Array& a, const Shape& start, const Shape& stop, const Shape& strides);
Array slice(const Array& a, const Shape& start, const Shape& stop);
// A copy of `a` with the slice [start, stop, strides) replaced by `update` (broadcast to the
// slice's shape, converted to a's dtype).
Array slice_update(const Array& a, const Array& update, const Shape& start, const Shape& stop, const Shape& strides);
Array slice_update(const Array& a, const Array& update, const Shape& start, const Shape& stop);

// Joins along an existing axis; the result has the promoted dtype of all inputs.
Array concatenate(const std::vector<Array>& arrays, int axis = 0);
// Joins along a new axis; all shapes must be equal.
Array stack(const std::vector<Array>& arrays, int axis = 0);
// Views: pieces before, between and after the given offsets along `axis`.
std::vector<Array> split(const Array& a, const std::vector<std::int64_t>& offsets, int axis = 0);
// Views: `parts` equal pieces (the axis must divide evenly).
std::vector<Array> split(const Array& a, int parts, int axis = 0);
// The array repeated `reps` times per axis (reps align at the trailing axis).
Array tile(const Array& a, const std::vector<std::int64_t>& reps);
// Each element repeated `repeats` times along `axis`.
Array repeat(const Array& a, std::int64_t repeats, int axis);
// Pads every axis by (before, after) elements of `value`.
Array pad(const Array& a, const std::vector<std::pair<std::int64_t, std::int64_t>>& widths, const ArrayOrScalar& value = 0);

// A contiguous copy, or the input itself when it is contiguous already.
Array contiguous(const Array& a);
// Always a fresh contiguous copy.
Array copy(const Array& a);
// Element conversion (see the conversion rules in the kernels: saturating float → integer,
// wrapping integer narrowing, round-to-nearest-even to 16-bit floats). Same dtype: the input.
Array astype(const Array& a, Dtype dtype);
// Reinterprets the bytes as another dtype without conversion (uint16 → bfloat16). Equal widths
// keep the shape; otherwise the last axis is rescaled and the input must be contiguous.
Array view(const Array& a, Dtype dtype);

// Resolves a possibly negative axis against `rank`; throws ArrayError when out of range.
int normalizeAxis(int axis, int rank);

}  // namespace korvel::mx
