#pragma once

#include <array>

#include "KORVELArray/Array.h"

namespace korvel::mx {

// 1-D convolution, channels last, computed as cross-correlation (tap k multiplies the k-th
// position of each window, oldest first): input [N, L, Cin], weight [Cout, K, Cin / groups] →
// [N, Lout, Cout] with Lout = (L + 2·padding − dilation·(K − 1) − 1) / stride + 1. Cin and Cout
// must divide by `groups`; groups = Cin = Cout is a depthwise convolution. Float operands only;
// accumulates in float32 (float64 for float64) and returns the promoted dtype.
Array conv1d(const Array& input, const Array& weight, int stride = 1, int padding = 0, int dilation = 1, int groups = 1);

// 3-D convolution, channels last, with the stride equal to the kernel (non-overlapping patches,
// as a vision patch embedding uses): input [N, D, H, W, Cin], weight [Cout, kD, kH, kW, Cin] →
// [N, D/kD, H/kH, W/kW, Cout]; trailing positions that do not fill a patch are dropped. Each
// patch is one row of a matrix product with the flattened weight. Any other stride throws
// ArrayError.
Array conv3d(const Array& input, const Array& weight, const std::array<int, 3>& stride);

}  // namespace korvel::mx
