#include "KORVELModels/GatedDeltaUpdate.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "KORVELArray/Ops.h"
#include "KORVELArray/ThreadPool.h"
#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Kernels/Convert.h"
#include "KORVELArray/Kernels/Copy.h"
#include "KORVELModels/GatedDeltaChunked.h"

namespace korvel::models {

using namespace mx;

namespace {

[[noreturn]] void refuseShapes(const Array& q, const Array& k, const Array& v, const Array& a, const Array& b, const Array& state,
                               const Array& mask) {
    throw ArrayError("The gated delta update needs q and k [B, T, Hk, Dk], v [B, T, Hv, Dv], a and b [B, T, Hv], "
                                "state [B, Hv, Dv, Dk] and mask [B, T] with Hk dividing Hv, not q " + shapeText(q.shape()) + ", k " +
                                shapeText(k.shape()) + ", v " + shapeText(v.shape()) + ", a " + shapeText(a.shape()) + ", b " +
                                shapeText(b.shape()) + ", state " + (state.valid() ? shapeText(state.shape()) : "none") + ", mask " +
                                (mask.valid() ? shapeText(mask.shape()) : "none") + ".");
}

}  // namespace

Array gatedDeltaDecay(const Array& aLog, const Array& a, const Array& dtBias) {
    const Array softplus = logaddexp(add(a, dtBias), 0.0f);
    return exp(negative(multiply(exp(astype(aLog, Dtype::float32)), softplus)));
}

std::pair<Array, Array> gatedDeltaUpdate(const Array& q, const Array& k, const Array& v, const Array& a, const Array& b, const Array& aLog,
                                         const Array& dtBias, const Array& state, const Array& mask) {
    return gatedDeltaUpdate(q, k, v, a, b, aLog, dtBias, state, mask, kernels::bestGatedDeltaPath(), ThreadPool::shared(),
                            gatedDeltaChunkFor(q.ndim() == 4 ? q.shape(1) : 0));
}

std::int64_t gatedDeltaChunkFor(std::int64_t positions) {
    return positions >= chunkedFromPositions ? std::min(positions, kernels::maxDeltaChunk) : 0;
}

namespace {

// x[row, :, head, :] of x [B, T, H, D] (any strides and float dtype) into `to`[row, head]
// ([B, H, T, D] float32, contiguous), widened row by row.
void widenHead(const Array& x, float* to, std::int64_t row, std::int64_t head) {
    const std::int64_t positions = x.shape(1), heads = x.shape(2), width = x.shape(3);
    const Strides& strides = x.strides();
    const auto* base = static_cast<const std::byte*>(x.raw_data());
    const auto item = static_cast<std::int64_t>(x.itemsize());
    float* out = to + (row * heads + head) * positions * width;
    for (std::int64_t t = 0; t < positions; ++t) {
        mx::kernels::loadConverted<float>(x.dtype(), base + (row * strides[0] + t * strides[1] + head * strides[2]) * item, strides[3], width,
                                          out + t * width);
    }
}

// Columns [begin, end) of y[row, head] (float32 [B, H, T, D], contiguous) into out[row, :, head]
// (`base` of out [B, T, H, D], contiguous), narrowed to out's dtype.
void narrowHead(const float* y, const Array& out, std::byte* base, std::int64_t row, std::int64_t head, std::int64_t begin, std::int64_t end) {
    const std::int64_t positions = out.shape(1), heads = out.shape(2), width = out.shape(3);
    const auto item = static_cast<std::int64_t>(out.itemsize());
    const float* in = y + (row * heads + head) * positions * width + begin;
    for (std::int64_t t = 0; t < positions; ++t) {
        mx::kernels::storeConverted<float>(out.dtype(), base + (((row * positions + t) * heads + head) * width + begin) * item, 1, end - begin,
                                           in + t * width);
    }
}

// The recurrence into `finalState` [B, Hv, Dv, Dk] float32: from `initial` when given (read, never
// written: the kernel reads position 0 there), else from what finalState holds. Returns y. Two
// passes over the pool: the inputs (and the chunked form's products of keys), then the heads.
Array recur(const Array& q, const Array& k, const Array& v, const Array& a, const Array& b, const Array& aLog, const Array& dtBias,
            const Array& initial, Array& finalState, const Array& mask, kernels::GatedDeltaPath path, ThreadPool& pool, std::int64_t chunk) {
    const std::int64_t batch = q.shape(0);
    const std::int64_t positions = q.shape(1);
    const std::int64_t keyHeads = q.shape(2);
    const std::int64_t keyDim = q.shape(3);
    const std::int64_t valueHeads = v.shape(2);
    const std::int64_t valueDim = v.shape(3);
    Array out = Array::empty({batch, positions, valueHeads, valueDim}, q.dtype());
    if (positions == 0) return out;
    // Float32 copies with each head's positions side by side ([B, H, T, D]): a run of positions
    // is then one contiguous block, instead of rows a whole position apart that fall into the
    // same first-level cache sets.
    Array queries = Array::empty({batch, keyHeads, positions, keyDim}, Dtype::float32);
    Array keys = Array::empty(queries.shape(), Dtype::float32);
    Array values = Array::empty({batch, valueHeads, positions, valueDim}, Dtype::float32);
    auto* queryData = static_cast<float*>(queries.mutable_data());
    auto* keyData = static_cast<float*>(keys.mutable_data());
    auto* valueData = static_cast<float*>(values.mutable_data());
    auto* outData = static_cast<std::byte*>(out.mutable_data());
    const Array g = Array::empty(a.shape(), Dtype::float32);
    const Array beta = Array::empty(b.shape(), Dtype::float32);
    // The chunked form's products of keys with keys and queries, once per key head and chunk.
    const std::int64_t chunks = chunk != 0 ? (positions + chunk - 1) / chunk : 0;
    const std::int64_t gramsPerHead = chunk != 0 ? chunks * kernels::gatedDeltaGramSize(chunk) : 0;
    Array grams = chunk != 0 ? Array::empty({batch * keyHeads, gramsPerHead}, Dtype::float32) : Array();
    float* gramData = chunk != 0 ? static_cast<float*>(grams.mutable_data()) : nullptr;
    // Decays and step sizes by the very operations of the per-step form, so both forms see
    // identical values; they go element by element, so runs of positions are items of their own.
    constexpr std::int64_t gateRun = 64;
    const std::int64_t runs = (positions + gateRun - 1) / gateRun;
    const std::int64_t keyItems = batch * keyHeads, valueItems = batch * valueHeads;
    pool.parallelForChunks(keyItems + valueItems + batch * runs, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t item = begin; item < end; ++item) {
            if (item < keyItems) {
                const std::int64_t row = item / keyHeads, head = item % keyHeads;
                widenHead(q, queryData, row, head);
                widenHead(k, keyData, row, head);
                if (chunk != 0) {
                    kernels::gatedDeltaChunkGrams(queryData + item * positions * keyDim, keyData + item * positions * keyDim,
                                                  keyDim, positions, keyDim, chunk, gramData + item * gramsPerHead, path);
                }
            } else if (item < keyItems + valueItems) {
                const std::int64_t head = item - keyItems;
                widenHead(v, valueData, head / valueHeads, head % valueHeads);
            } else {
                const std::int64_t run = item - keyItems - valueItems;
                const Shape start{run / runs, run % runs * gateRun, 0};
                const Shape stop{start[0] + 1, std::min(positions, start[1] + gateRun), valueHeads};
                mx::kernels::copyInto(gatedDeltaDecay(aLog, slice(a, start, stop), dtBias), slice(g, start, stop));
                mx::kernels::copyInto(sigmoid(slice(b, start, stop)), slice(beta, start, stop));
            }
        }
    });
    const Array keepMask = mask.valid() ? contiguous(astype(mask, Dtype::bool_)) : Array();
    Array y = Array::empty({batch, valueHeads, positions, valueDim}, Dtype::float32);

    auto* stateData = static_cast<float*>(finalState.mutable_data());
    auto* yData = static_cast<float*>(y.mutable_data());
    const std::int64_t heads = batch * valueHeads;
    const std::int64_t repeats = valueHeads / keyHeads;
    const std::int64_t threads = pool.threadCount();
    // Rows are independent, so a head's rows may be split when there are few heads to go round:
    // the recurrence in whole tiles of 8 rows, the chunked form in blocks of 16 (whole vectors of
    // its products) and enough blocks that the last round of threads is short.
    const std::int64_t tileRows = chunk != 0 ? 16 : 8;
    const std::int64_t wanted = chunk != 0 ? 6 * threads : 4 * threads;
    const std::int64_t tiles = std::max<std::int64_t>(1, (valueDim + tileRows - 1) / tileRows);
    const std::int64_t blocksPerHead = std::clamp<std::int64_t>((wanted + heads - 1) / std::max<std::int64_t>(heads, 1), 1, tiles);
    const std::int64_t rowsPerBlock = ((tiles + blocksPerHead - 1) / blocksPerHead) * tileRows;
    const std::int64_t blocks = (valueDim + rowsPerBlock - 1) / rowsPerBlock;
    pool.parallelForChunks(heads * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t item = begin; item < end; ++item) {
            const std::int64_t head = item / blocks;
            const std::int64_t block = item % blocks;
            const std::int64_t row = head / valueHeads;
            const std::int64_t valueHead = head % valueHeads;
            const std::int64_t keyHead = valueHead / repeats;
            kernels::GatedDeltaHead problem;
            problem.q = queryData + (row * keyHeads + keyHead) * positions * keyDim;
            problem.k = keyData + (row * keyHeads + keyHead) * positions * keyDim;
            problem.keyStride = keyDim;
            problem.v = valueData + head * positions * valueDim;
            problem.valueStride = valueDim;
            problem.g = g.data<float>() + row * positions * valueHeads + valueHead;
            problem.beta = beta.data<float>() + row * positions * valueHeads + valueHead;
            problem.gateStride = valueHeads;
            if (keepMask.valid()) {
                problem.mask = keepMask.data<std::uint8_t>() + row * positions;
                problem.maskStride = 1;
            }
            problem.state = stateData + head * valueDim * keyDim;
            if (initial.valid()) problem.initialState = initial.data<float>() + head * valueDim * keyDim;
            problem.y = yData + head * positions * valueDim;
            problem.yStride = valueDim;
            problem.positions = positions;
            problem.keyDim = keyDim;
            problem.valueDim = valueDim;
            const std::int64_t first = block * rowsPerBlock;
            const std::int64_t last = std::min(valueDim, first + rowsPerBlock);
            if (chunk != 0) {
                kernels::gatedDeltaChunkedRows(problem, gramData + (row * keyHeads + keyHead) * gramsPerHead, first, last, chunk, path);
            } else {
                kernels::gatedDeltaRows(problem, first, last, path);
            }
            // This block's outputs, back in positions-first order and q's dtype.
            narrowHead(yData, out, outData, row, valueHead, first, last);
        }
    });
    return out;
}

void checkShapes(const Array& q, const Array& k, const Array& v, const Array& a, const Array& b, const Array& state, const Array& mask) {
    if (q.ndim() != 4 || k.shape() != q.shape() || v.ndim() != 4) refuseShapes(q, k, v, a, b, state, mask);
    const std::int64_t batch = q.shape(0);
    const std::int64_t positions = q.shape(1);
    const std::int64_t keyHeads = q.shape(2);
    const std::int64_t valueHeads = v.shape(2);
    const Shape gates{batch, positions, valueHeads};
    const Shape stateShape{batch, valueHeads, v.shape(3), q.shape(3)};
    if (v.shape(0) != batch || v.shape(1) != positions || keyHeads == 0 || valueHeads % keyHeads != 0 || a.shape() != gates ||
        b.shape() != gates || (state.valid() && state.shape() != stateShape) || (mask.valid() && mask.shape() != Shape{batch, positions})) {
        refuseShapes(q, k, v, a, b, state, mask);
    }
}

}  // namespace

std::pair<Array, Array> gatedDeltaUpdate(const Array& q, const Array& k, const Array& v, const Array& a, const Array& b, const Array& aLog,
                                         const Array& dtBias, const Array& state, const Array& mask, kernels::GatedDeltaPath path,
                                         ThreadPool& pool, std::int64_t chunk) {
    checkShapes(q, k, v, a, b, state, mask);
    if (!kernels::gatedDeltaPathAvailable(path)) throw ArrayError("This CPU cannot run the chosen gated delta kernel.");
    if (chunk < 0 || chunk > kernels::maxDeltaChunk) {
        throw ArrayError("The chunked gated delta update takes chunks of 1 to " + std::to_string(kernels::maxDeltaChunk) + " positions.");
    }
    const Shape stateShape{q.shape(0), v.shape(2), v.shape(3), q.shape(3)};
    // The given state is read where it is (never written): the kernel reads position 0 there and
    // writes the new state.
    const Array initial = state.valid() ? contiguous(astype(state, Dtype::float32)) : Array();
    const bool readByKernel = initial.valid() && q.shape(1) > 0;
    Array finalState = readByKernel ? Array::empty(stateShape, Dtype::float32) : initial.valid() ? copy(initial) : zeros(stateShape, Dtype::float32);
    Array y = recur(q, k, v, a, b, aLog, dtBias, readByKernel ? initial : Array(), finalState, mask, path, pool, chunk);
    return {y, finalState};
}

Array gatedDeltaUpdateInPlace(const Array& q, const Array& k, const Array& v, const Array& a, const Array& b, const Array& aLog,
                              const Array& dtBias, Array& state, const Array& mask) {
    checkShapes(q, k, v, a, b, state, mask);
    if (!state.valid() || state.dtype() != Dtype::float32 || !state.isContiguous()) {
        throw ArrayError("The gated delta update in place needs a contiguous float32 state [B, Hv, Dv, Dk].");
    }
    return recur(q, k, v, a, b, aLog, dtBias, Array(), state, mask, kernels::bestGatedDeltaPath(), ThreadPool::shared(),
                 gatedDeltaChunkFor(q.shape(1)));
}

}  // namespace korvel::models
