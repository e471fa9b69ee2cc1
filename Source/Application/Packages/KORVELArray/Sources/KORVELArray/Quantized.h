#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "KORVELArray/Array.h"
#include "KORVELArray/Kernels/QuantizedKernels.h"

namespace korvel::mx {

// How a quantised weight is encoded. Only `affine` (codes with a scale and a bias per group) is
// computed here; the microscaling modes are named so that layers built for them can exist (they
// carry scales and no biases), and every kernel refuses them with an ArrayError that names the
// mode.
enum class QuantizationMode { affine, mxfp4, mxfp8, nvfp4 };

// "affine", "mxfp4", "mxfp8", "nvfp4"
std::string_view quantizationModeName(QuantizationMode mode);
std::optional<QuantizationMode> quantizationModeFromName(std::string_view name);

// Affine group-wise quantisation of the last axis in the checkpoint layout: for w [..., K] and
// `bits` b, the codes are uint32 [..., K·b/32] (each row a little-endian bit stream of b-bit
// codes), and scales and biases are [..., K/groupSize] in w's dtype, so that
// w ≈ scale·code + bias. Bits 2, 3, 4, 5, 6 and 8; group sizes 32, 64 and 128; K must divide by
// the group size. Each group's bias is the end of its range farthest from zero, and the scale is
// adjusted so that zero itself is close to a code.
struct QuantizedWeight {
    Array weight;
    Array scales;
    Array biases;
};
QuantizedWeight quantize(const Array& w, int group_size = 64, int bits = 4,
                         QuantizationMode mode = QuantizationMode::affine);

// The inverse: [..., K·32/b] values of the scales' dtype (or `dtype` when given). Biases are
// required in affine mode.
Array dequantize(const Array& w, const Array& scales, const Array& biases, int group_size = 64, int bits = 4,
                 QuantizationMode mode = QuantizationMode::affine, std::optional<Dtype> dtype = std::nullopt);

// x [..., M, K] times the quantised matrix: with `transpose` the packed weight is [N, K·b/32]
// (a linear layer's [output, input]) and the product is x · wᵀ; without, it is [K, N·b/32] and
// the product is x · w. The result has x's shape with the last axis N and x's dtype promoted with
// the scales'. Up to eight rows at a time stream the packed weight once per call, unpacking codes
// in registers (the decode step), on as many threads as the weight's bytes repay; more rows
// (prefill) multiply 4-bit codes with 16-bit codes of x in integer tiles on AVX2, and otherwise
// dequantise blocks of weight rows to float32 and hand them to SGEMM. Rows of the weight are split
// across the shared thread pool.
Array quantized_matmul(const Array& x, const Array& w, const Array& scales, const Array& biases, bool transpose = true,
                       int group_size = 64, int bits = 4, QuantizationMode mode = QuantizationMode::affine);

// One packed weight [N, K·b/32] of a linear layer, with its scales, biases and layout.
struct QuantizedMatrix {
    Array w;
    Array scales;
    Array biases;
    int group_size = 64;
    int bits = 4;
    QuantizationMode mode = QuantizationMode::affine;
    // The kernels' view of w, scales and biases, filled by `withCheckedLayout` so that the products
    // over the matrix need not read the arrays' shapes and storage again (a decode step's products
    // find them cold in cache); empty otherwise. It describes the arrays as they were checked: a
    // matrix given other arrays needs checking again.
    std::optional<kernels::quantized::PackedMatrix> layout = std::nullopt;
};

// `matrix` with its layout checked and kept, when the products read its arrays as they are
// stored (an affine weight, contiguous, with scales and biases of one float dtype); otherwise
// `matrix` as it is, its faults left for the products to report.
QuantizedMatrix withCheckedLayout(QuantizedMatrix matrix);

// residual + x · weightᵀ, equal bit for bit to `add(residual, quantized_matmul(x, ...))` with
// `transpose`. For a float32 result of float32 rows each part of the product is added to while
// it is in cache (for many rows, each block on the integer tiles; for a few, each range of weight
// rows on the thread that computed it), and the product's own array is never made; otherwise it
// is those two steps.
Array quantized_matmul_add(const Array& residual, const Array& x, const QuantizedMatrix& weight);

// The input of a product given as `fast::rms_norm(x, weight, eps)`. For one contiguous row of
// float32 or bfloat16 with a float32 [K] weight, the products that take it normalise the row
// into the calling thread's room and prepare their input from there, so that the normalised row
// is never an array; their results equal bit for bit those of the products of rms_norm's array,
// which is what they compute otherwise.
struct RmsNormedInput {
    const Array& weight;
    float eps = 0;
};

// The products x · wᵢᵀ of one input with several packed weights (a layer's q, k and v, or gate and
// up), as `quantized_matmul` with `transpose` computes each, without concatenating the weights:
// the rows of all weights are split across the thread pool in one call, on as many threads as
// their bytes repay. Every weight needs x's last axis as its K. Returns one array per weight, in
// order, shaped like x with the last axis N of that weight.
std::vector<Array> quantized_matmul_many(const Array& x, std::span<const QuantizedMatrix> weights);
// The same of rms_norm(x) (see `RmsNormedInput`).
std::vector<Array> quantized_matmul_many(const Array& x, const RmsNormedInput& norm, std::span<const QuantizedMatrix> weights);

// `quantized_matmul_many` of one row x [1, K] (K = `columns`) of `dtype` that the caller writes on
// the pool's threads in the same call that prepares it for the products (a hyper-connection's norm):
// write(context, begin, end, values) stores x[begin, end) as float32 to values[0, end − begin),
// for pieces of `piece` values (the last may be shorter), each once, in any order and on any
// thread. Results [1, N] of `dtype` promoted with each weight's scales. Returns nothing, having
// called `write` for nothing, when `piece` is no multiple of every weight's group size, a weight
// has no rows or another K, or `dtype` is not a float type.
using RowPieceWriter = void (*)(void* context, std::int64_t begin, std::int64_t end, float* values);
std::optional<std::vector<Array>> quantized_matmul_many_written(std::int64_t columns, Dtype dtype, std::span<const QuantizedMatrix> weights,
                                                                std::int64_t piece, RowPieceWriter write, void* context);
template <class Write>
std::optional<std::vector<Array>> quantized_matmul_many_written(std::int64_t columns, Dtype dtype, std::span<const QuantizedMatrix> weights,
                                                                std::int64_t piece, Write&& write) {
    return quantized_matmul_many_written(
        columns, dtype, weights, piece,
        [](void* context, std::int64_t begin, std::int64_t end, float* values) {
            (*static_cast<std::remove_reference_t<Write>*>(context))(begin, end, values);
        },
        const_cast<void*>(static_cast<const void*>(&write)));
}

// swiglu(x · gateᵀ, x · upᵀ) of a SwiGLU layer's two packed weights, equal bit for bit to
// `fast::swiglu` of the two arrays `quantized_matmul_many` returns (each product rounded to its
// dtype, then the gated unit). It runs as one parallel call in which each thread computes the same
// rows of both weights (up to eight x rows at a time; for more, blocks of the integer tiles' x rows)
// and writes their gated unit at once; the two products' arrays are never made. The weights must
// share their shape and layout for that, and many rows need the integer tiles; otherwise it is the
// two-step path itself.
Array quantized_matmul_swiglu(const Array& x, const QuantizedMatrix& gate, const QuantizedMatrix& up);

// The feed-forward layer down · swiglu(gate · x, up · x) of three packed weights, equal bit for
// bit to `quantized_matmul` of `down` over what `quantized_matmul_swiglu` returns. For one x row
// it runs as two parallel calls: the gated product also prepares the gated unit as the down
// product's input, so that the down product starts without a call to prepare it; otherwise it is
// the two calls themselves.
Array quantized_matmul_swiglu_down(const Array& x, const QuantizedMatrix& gate, const QuantizedMatrix& up, const QuantizedMatrix& down);
// residual + that layer of rms_norm(x) (see `RmsNormedInput`), equal bit for bit to `add` of the
// residual and `quantized_matmul_swiglu_down` of rms_norm's array: for one row whose result is
// float32, the residual is added to each range of down's rows on the thread that computed it.
Array quantized_matmul_swiglu_down_add(const Array& residual, const Array& x, const RmsNormedInput& norm, const QuantizedMatrix& gate,
                                       const QuantizedMatrix& up, const QuantizedMatrix& down);

// The expert-switched product: w, scales and biases are stacks [E, ...] of quantised matrices.
// Output position i (over the broadcast shape of the index arrays) is
// x[lhs_indices[i]] · w[rhs_indices[i]]ᵀ, where x's leading axes (all but the last two) are
// flattened for lhs_indices. Without lhs_indices, x's leading axes broadcast against
// rhs_indices' shape instead. The result is indices.shape + [M, N]. Only `transpose` = true.
Array gather_qmm(const Array& x, const Array& w, const Array& scales, const Array& biases,
                 const Array& lhs_indices, const Array& rhs_indices, bool transpose = true, int group_size = 64,
                 int bits = 4, QuantizationMode mode = QuantizationMode::affine);

// `gather_qmm` of the same x and indices with several stacks of experts (an expert block's gate
// and up), one result per stack in order: the stacks need the same number of experts and the
// same K. With a few rows, every stack's products stream in one call across the thread pool.
std::vector<Array> gather_qmm_many(const Array& x, std::span<const QuantizedMatrix> weights, const Array& lhs_indices,
                                   const Array& rhs_indices);

// `gather_qmm_many`, then each of `alongside` (one matrix, not a stack) times its own input
// (`alongsideInputs[i]` [..., K_i] → [..., N_i]): the results of the stacks, then those of the
// alongside products, in order. With a few rows the alongside products stream in the same call
// as the gathered ones (a decode step's shared expert beside its routed experts), so the pool's
// threads start once for all of them.
std::vector<Array> gather_qmm_alongside(const Array& x, std::span<const QuantizedMatrix> weights, const Array& lhs_indices,
                                        const Array& rhs_indices, std::span<const QuantizedMatrix> alongside,
                                        std::span<const Array> alongsideInputs);
// Whether those calls, streaming in one call, write 16-bit results in their dtype on the pool's
// threads (the default) rather than converting them after the call: for benchmarks and tests.
void allowGatheredResultsTypedOnThePool(bool allowed);

// x · wᵀ (transposed, as `quantized_matmul`) for one to eight rows of x, the products handed to
// `finish` range by range on the pool's threads instead of returned as an array. The weight's N
// rows are taken as `blocks` equal blocks of N / blocks rows (a hyper-connection's up product:
// one block per stream), and a range is the same rows [begin, end) of every block, so that
// `finish(context, begin, end)` can combine a block's rows with the others' at once. When it
// runs, out[r · N + b · (N / blocks) + j] holds row j of block b for x row r, j in [begin, end),
// in float32, as `quantized_matmul` computes it before rounding to its result's dtype. Range
// boundaries are multiples of 16 rows (or N / blocks). Returns false, having computed nothing,
// when x has no rows or more than eight, or N does not divide by `blocks`; throws ArrayError as
// `quantized_matmul` does for a bad weight or input.
using BlockRowsFinish = void (*)(void* context, std::int64_t begin, std::int64_t end);
bool quantized_matmul_blocks(const Array& x, const QuantizedMatrix& w, std::int64_t blocks, float* out, BlockRowsFinish finish,
                             void* context);
template <class Finish>
bool quantized_matmul_blocks(const Array& x, const QuantizedMatrix& w, std::int64_t blocks, float* out, Finish&& finish) {
    return quantized_matmul_blocks(
        x, w, blocks, out,
        [](void* context, std::int64_t begin, std::int64_t end) { (*static_cast<std::remove_reference_t<Finish>*>(context))(begin, end); },
        const_cast<void*>(static_cast<const void*>(&finish)));
}

// x · wᵀ (transposed, as `quantized_matmul`) for one to eight rows of x into `out` [m, N] in
// float32, by the same threads and kernels as `quantized_matmul`, which rounds these values to
// its result's dtype. Each range of weight rows [begin, end) reaches `finish(context, begin, end)`
// on the thread that computed it, once out[r · N + j] holds it for every x row r: for a caller
// that uses a product's rows while they are in cache. The ranges cover [0, N) once, in no set
// order. Returns false, having computed nothing, when x has no rows or more than eight or the
// weight has no rows or columns; throws ArrayError as `quantized_matmul` does for a bad weight or input.
bool quantized_matmul_finished(const Array& x, const QuantizedMatrix& w, float* out, BlockRowsFinish finish, void* context);
template <class Finish>
bool quantized_matmul_finished(const Array& x, const QuantizedMatrix& w, float* out, Finish&& finish) {
    return quantized_matmul_finished(
        x, w, out,
        [](void* context, std::int64_t begin, std::int64_t end) { (*static_cast<std::remove_reference_t<Finish>*>(context))(begin, end); },
        const_cast<void*>(static_cast<const void*>(&finish)));
}

// `quantized_matmul_finished` of several packed weights over one x (a layer's q, k and v), as one
// parallel call over the rows of all of them, as `quantized_matmul_many` runs them: product i goes
// into outs[i] [m, N_i] in float32, and each range of its rows [begin, end) reaches
// `finish(context, i, begin, end)` on the thread that computed it, once outs[i] holds it for every
// x row. A range lies within one product; the ranges of each cover its rows once, in no set order.
// Returns false, having computed nothing, when x has no rows or more than eight, there are no
// weights, or a weight has no rows or columns; throws ArrayError as `quantized_matmul_many` does
// for a bad weight or input, and when outs does not name one array per weight.
using ProductRowsFinish = void (*)(void* context, std::size_t product, std::int64_t begin, std::int64_t end);
// With `norm`, the products are those of rms_norm(x) (see `RmsNormedInput`).
bool quantized_matmul_many_finished(const Array& x, std::span<const QuantizedMatrix> weights, std::span<float* const> outs,
                                    ProductRowsFinish finish, void* context, const RmsNormedInput* norm = nullptr);
template <class Finish>
bool quantized_matmul_many_finished(const Array& x, std::span<const QuantizedMatrix> weights, std::span<float* const> outs, Finish&& finish,
                                    const RmsNormedInput* norm = nullptr) {
    return quantized_matmul_many_finished(
        x, weights, outs,
        [](void* context, std::size_t product, std::int64_t begin, std::int64_t end) {
            (*static_cast<std::remove_reference_t<Finish>*>(context))(product, begin, end);
        },
        const_cast<void*>(static_cast<const void*>(&finish)), norm);
}

}  // namespace korvel::mx
