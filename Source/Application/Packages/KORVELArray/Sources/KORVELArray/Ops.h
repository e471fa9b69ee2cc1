#pragma once

// Everything a model's code uses, in one include.
#include "KORVELArray/Array.h"
#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Convolution.h"
#include "KORVELArray/Creation.h"
#include "KORVELArray/Dtype.h"
#include "KORVELArray/Elementwise.h"
#include "KORVELArray/Fast.h"
#include "KORVELArray/InPlace.h"
#include "KORVELArray/Matmul.h"
#include "KORVELArray/Memory.h"
#include "KORVELArray/Movement.h"
#include "KORVELArray/Quantized.h"
#include "KORVELArray/Random.h"
#include "KORVELArray/Reduction.h"
#include "KORVELArray/Scan.h"
#include "KORVELArray/Selection.h"

namespace korvel::mx {

// Whether the arrays have one shape and equal elements (NaN never equal unless `equalNaN`).
bool array_equal(const Array& a, const Array& b, bool equalNaN = false);
// |a − b| ≤ atol + rtol·|b| everywhere, shapes broadcast.
bool allclose(const Array& a, const Array& b, double rtol = 1e-5, double atol = 1e-8);
// The k largest elements along `axis`, in no particular order.
Array topk(const Array& a, int k, int axis = -1);
// Nothing to differentiate here: the array itself.
inline Array stop_gradient(const Array& a) { return a; }

// Arrays are computed when they are made; these exist so code reads as the library expects.
template <class... Arrays>
inline void eval(const Arrays&...) {}
inline void eval(const std::vector<Array>&) {}
inline void synchronize() {}

}  // namespace korvel::mx
