/*
 * Turns a 3-D convolution with non-overlapping patches into one matrix product. The input is
 * cropped to whole patches, rearranged so that each patch is a row, multiplied by the flattened
 * weight and reshaped back to a grid.
 */
#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Convolution.h"
#include "KORVELArray/Matmul.h"
#include "KORVELArray/Movement.h"

namespace korvel::mx {

Array conv3d(const Array& input, const Array& weight, const std::array<int, 3>& stride) {
    if (input.ndim() != 5 || weight.ndim() != 5 || input.shape(4) != weight.shape(4)) {
        throw ArrayError("conv3d takes input [N, D, H, W, C] and weight [O, kD, kH, kW, C], not " + shapeText(input.shape()) +
                         " and " + shapeText(weight.shape()) + ".");
    }
    if (!isFloating(input.dtype()) || !isFloating(weight.dtype())) throw ArrayError("conv3d takes float operands.");
    std::array<std::int64_t, 3> patches{};
    for (int axis = 0; axis < 3; ++axis) {
        const std::int64_t kernel = weight.shape(axis + 1);
        // Testing the kernel first also keeps the division below from dividing by zero.
        if (kernel < 1 || stride[static_cast<std::size_t>(axis)] != kernel) {
            throw ArrayError("conv3d computes only strides equal to the kernel " + shapeText(weight.shape()) + ".");
        }
        patches[static_cast<std::size_t>(axis)] = input.shape(axis + 1) / kernel;
    }
    const std::int64_t n = input.shape(0);
    const std::int64_t kd = weight.shape(1);
    const std::int64_t kh = weight.shape(2);
    const std::int64_t kw = weight.shape(3);
    const std::int64_t c = input.shape(4);
    // The reshape needs exact multiples of the kernel: height 30 with kernel 14 gives 2 patches
    // and keeps 28 positions.
    const Array used = slice(input, {0, 0, 0, 0, 0}, {n, patches[0] * kd, patches[1] * kh, patches[2] * kw, c});
    // [N, D', kD, H', kH, W', kW, C] → [N, D', H', W', kD, kH, kW, C]: one patch per row.
    const Array split = reshape(contiguous(used), {n, patches[0], kd, patches[1], kh, patches[2], kw, c});
    // The transpose brings each patch's values together in the same depth, height, width, channel
    // order as the flattened weight, so matching elements meet in the product.
    const Array rows = reshape(transpose(split, {0, 1, 3, 5, 2, 4, 6, 7}),
                               {n * patches[0] * patches[1] * patches[2], kd * kh * kw * c});
    const Array flatWeight = reshape(contiguous(weight), {weight.shape(0), kd * kh * kw * c});
    // Patches by values times values by output channels gives one row per patch and one column per
    // output channel.
    const Array product = matmul(rows, transpose(flatWeight));
    return reshape(product, {n, patches[0], patches[1], patches[2], weight.shape(0)});
}

}  // namespace korvel::mx
