#pragma once

#include <vector>

#include "KORVELArray/Array.h"

namespace korvel::mx {

// Reductions over the given axes (all axes when none are given). `keepdims` keeps the reduced
// axes with length 1. Float sums accumulate in float32 lanes gathered into float64; integer sums
// wrap. Result dtypes: sum and prod keep the dtype (bool gives int32); mean gives the float
// dtype (float32 for integers); max and min keep it and let NaN win; all and any give bool;
// argmax and argmin give uint32 indices of the first extreme element. An empty max, min, argmax
// or argmin throws ArrayError.

Array sum(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array sum(const Array& a, int axis, bool keepdims = false);
Array sum(const Array& a, bool keepdims = false);
Array mean(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array mean(const Array& a, int axis, bool keepdims = false);
Array mean(const Array& a, bool keepdims = false);
Array prod(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array prod(const Array& a, int axis, bool keepdims = false);
Array max(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array max(const Array& a, int axis, bool keepdims = false);
Array max(const Array& a, bool keepdims = false);
Array min(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array min(const Array& a, int axis, bool keepdims = false);
Array min(const Array& a, bool keepdims = false);
Array all(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array all(const Array& a, int axis, bool keepdims = false);
Array all(const Array& a, bool keepdims = false);
Array any(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array any(const Array& a, int axis, bool keepdims = false);
Array any(const Array& a, bool keepdims = false);
Array argmax(const Array& a, int axis, bool keepdims = false);
Array argmax(const Array& a, bool keepdims = false);
Array argmin(const Array& a, int axis, bool keepdims = false);
Array argmin(const Array& a, bool keepdims = false);
// log Σ exp, stable against overflow; float result.
Array logsumexp(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array logsumexp(const Array& a, int axis, bool keepdims = false);

// exp(x − max) / Σ exp(x − max) along `axis`, accumulated in float32 (float64 for float64) and
// returned in the input's float dtype (float32 for integers). `precise` is accepted for
// compatibility; the accumulation is always at least float32.
Array softmax(const Array& a, int axis = -1, bool precise = true);

}  // namespace korvel::mx
