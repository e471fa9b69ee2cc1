#pragma once

// Everything a model's code uses, in one include.
#include "KORVELArray/Array.h"
#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Creation.h"
#include "KORVELArray/Dtype.h"
#include "KORVELArray/Elementwise.h"
#include "KORVELArray/Matmul.h"
#include "KORVELArray/Memory.h"
#include "KORVELArray/Movement.h"
#include "KORVELArray/Reduction.h"
#include "KORVELArray/Scan.h"
#include "KORVELArray/Selection.h"

namespace korvel::mx {

// Arrays are computed when they are made; these exist so code reads as the library expects.
template <class... Arrays>
inline void eval(const Arrays&...) {}
inline void eval(const std::vector<Array>&) {}
inline void synchronize() {}

}  // namespace korvel::mx
