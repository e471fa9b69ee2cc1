#pragma once

#include "KORVELArray/Array.h"

namespace korvel::mx {

// Running reductions along one axis. `reverse` runs from the last element backwards;
// `inclusive` false shifts the result by one (the first output is the operation's identity).
// cumsum and cumprod keep the dtype (bool gives int32) and carry float sums in float64;
// cummax and cummin keep the dtype and let NaN win from where it appears.
Array cumsum(const Array& a, int axis, bool reverse = false, bool inclusive = true);
Array cumprod(const Array& a, int axis, bool reverse = false, bool inclusive = true);
Array cummax(const Array& a, int axis, bool reverse = false, bool inclusive = true);
Array cummin(const Array& a, int axis, bool reverse = false, bool inclusive = true);

}  // namespace korvel::mx
