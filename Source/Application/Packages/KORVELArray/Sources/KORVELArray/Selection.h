#pragma once

#include "KORVELArray/Array.h"

namespace korvel::mx {

// Ordering and gathering. Orderings put NaN after every number; equal elements keep their
// index order, so results are deterministic. Index results are uint32.

Array sort(const Array& a, int axis = -1);
Array argsort(const Array& a, int axis = -1);
// Indices such that position kth holds the index of the element that would be there after
// sorting, every earlier position an index of an element not greater, every later one of an
// element not smaller. A negative kth counts from the end.
Array argpartition(const Array& a, int kth, int axis = -1);
Array partition(const Array& a, int kth, int axis = -1);

// Indices may be any integer dtype; negative indices count from the end of the axis. An index
// out of range throws ArrayError before anything is written.

// Elements of the flattened array at `indices`; the result has the indices' shape.
Array take(const Array& a, const Array& indices);
// Along `axis`: shape a.shape[:axis] + indices.shape + a.shape[axis+1:].
Array take(const Array& a, const Array& indices, int axis);
// out[…, j, …] = a[…, indices[…, j, …], …]; indices and a broadcast on the other axes.
Array take_along_axis(const Array& a, const Array& indices, int axis);
// A copy of `a` with a[…, indices[…, j, …], …] = values[…, j, …]; the last write wins when
// an index repeats.
Array put_along_axis(const Array& a, const Array& indices, const Array& values, int axis);

}  // namespace korvel::mx
