#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KORVELArray/Module.h"

namespace korvel::models::test {

// The pieces the double-precision reference networks share, written from the checkpoint format
// alone: rows of values as plain vectors and products in plain loops.
using ReferenceRows = std::vector<std::vector<double>>;

// The weight of module `path` in `tensors` as doubles, rows of `columns` values (leading axes
// flattened): unpacked from its codes when the checkpoint holds "<path>.scales" (value =
// scale · code + bias per group, codes a little-endian bit stream per row), else read as it is.
std::vector<double> referenceWeight(const mx::ParameterMap& tensors, const std::string& path, std::int64_t columns);

// x [L, in] · wᵀ for w [out, in].
ReferenceRows referenceTimes(const ReferenceRows& x, const std::vector<double>& w, std::int64_t out);
// The RMS norm of each row, times `weight` (none when empty).
ReferenceRows referenceRMSNorm(const ReferenceRows& x, const std::vector<double>& weight, double eps);

}  // namespace korvel::models::test
