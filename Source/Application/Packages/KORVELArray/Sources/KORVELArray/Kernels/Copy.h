#pragma once

#include "KORVELArray/Array.h"

namespace korvel::mx::kernels {

// Writes `source` (already of `target`'s shape; broadcast views allowed) into `target`,
// converting the dtype. `target` must view writable memory that no other array reads: a fresh
// array from `Array::empty`, or a view into one.
void copyInto(const Array& source, const Array& target);

}  // namespace korvel::mx::kernels
