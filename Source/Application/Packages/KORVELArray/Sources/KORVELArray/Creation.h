#pragma once

#include "KORVELArray/Array.h"

namespace korvel::mx {

// New arrays. Each allocates through the process allocator and may throw MemoryLimitError.

Array zeros(const Shape& shape, Dtype dtype = Dtype::float32);
Array ones(const Shape& shape, Dtype dtype = Dtype::float32);
// Every element set to `value` converted to `dtype`; an array value is broadcast to `shape`.
Array full(const Shape& shape, const ArrayOrScalar& value, Dtype dtype);
// As above with the value's own type (a scalar's default type: bool, int32 or float32).
Array full(const Shape& shape, const ArrayOrScalar& value);
Array zeros_like(const Array& a);
Array ones_like(const Array& a);

// Zeros of `shape` that allocate nothing: a zero-stride view of one static zero element. For
// module parameters that a checkpoint will replace, so that building a model costs no weight
// memory. The view is read-only (it owns no buffer, so nothing is ever written into it) and
// computes like any array of zeros.
Array placeholder(const Shape& shape, Dtype dtype = Dtype::float32);

// start, start + step, … below `stop` (above it for a negative step). Integer dtypes count
// exactly in 64-bit; float dtypes compute start + i·step in double. A zero step throws.
Array arange(double start, double stop, double step, Dtype dtype);
Array arange(std::int64_t stop, Dtype dtype = Dtype::int32);

// An n×m matrix with ones where column − row = k.
Array eye(std::int64_t n, std::int64_t m, std::int64_t k = 0, Dtype dtype = Dtype::float32);
// Lower triangle (column − row ≤ k) of ones.
Array tri(std::int64_t n, std::int64_t m, std::int64_t k = 0, Dtype dtype = Dtype::float32);

}  // namespace korvel::mx
