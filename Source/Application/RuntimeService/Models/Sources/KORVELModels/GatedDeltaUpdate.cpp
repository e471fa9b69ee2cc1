#include "KORVELModels/GatedDeltaUpdate.h"

#include <algorithm>
#include <string>

#include "KORVELArray/Ops.h"
#include "KORVELArray/ThreadPool.h"
#include "KORVELArray/ArrayError.h"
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
    return gatedDeltaUpdate(q, k, v, a, b, aLog, dtBias, state, mask, kernels::bestGatedDeltaPath());
}

namespace {

// The recurrence into `finalState` [B, Hv, Dv, Dk] float32: from `initial` when given (read, never
// written: the kernel reads position 0 there), else from what finalState holds. Returns y.
Array recur(const Array& q, const Array& k, const Array& v, const Array& a, const Array& b, const Array& aLog, const Array& dtBias,
            const Array& initial, Array& finalState, const Array& mask, kernels::GatedDeltaPath path, ThreadPool& pool, std::int64_t chunk) {
    const std::int64_t batch = q.shape(0);
    const std::int64_t positions = q.shape(1);
    const std::int64_t keyHeads = q.shape(2);
    const std::int64_t keyDim = q.shape(3);
    const std::int64_t valueHeads = v.shape(2);
    const std::int64_t valueDim = v.shape(3);
    // Decays and step sizes for every position at once, by the very operations of the per-step
    // form, so both forms see identical values.
    const Array g = contiguous(gatedDeltaDecay(aLog, a, dtBias));
    const Array beta = contiguous(astype(sigmoid(b), Dtype::float32));
    // Float32 copies with each head's positions side by side ([B, H, T, D]): a run of positions
    // is then one contiguous block, instead of rows a whole position apart that fall into the
    // same first-level cache sets.
    const std::vector<int> headsFirst{0, 2, 1, 3};
    const Array queries = contiguous(astype(transpose(q, headsFirst), Dtype::float32));
    const Array keys = contiguous(astype(transpose(k, headsFirst), Dtype::float32));
    const Array values = contiguous(astype(transpose(v, headsFirst), Dtype::float32));
    const Array keepMask = mask.valid() ? contiguous(astype(mask, Dtype::bool_)) : Array();
    const bool fromInitial = initial.valid() && positions > 0;
    Array y = Array::empty({batch, valueHeads, positions, valueDim}, Dtype::float32);

    auto* stateData = static_cast<float*>(finalState.mutable_data());
    auto* yData = static_cast<float*>(y.mutable_data());
    const std::int64_t heads = batch * valueHeads;
    const std::int64_t repeats = valueHeads / keyHeads;
    // Rows are independent, so a head's rows may be split when there are few heads to go round;
    // blocks stay whole tiles of 8 rows.
    const std::int64_t threads = pool.threadCount();
    const std::int64_t tiles = std::max<std::int64_t>(1, (valueDim + 7) / 8);
    const std::int64_t blocksPerHead = std::clamp<std::int64_t>((4 * threads + heads - 1) / std::max<std::int64_t>(heads, 1), 1, tiles);
    const std::int64_t rowsPerBlock = ((tiles + blocksPerHead - 1) / blocksPerHead) * 8;
    const std::int64_t blocks = (valueDim + rowsPerBlock - 1) / rowsPerBlock;
    pool.parallelForChunks(heads * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t item = begin; item < end; ++item) {
            const std::int64_t head = item / blocks;
            const std::int64_t block = item % blocks;
            const std::int64_t row = head / valueHeads;
            const std::int64_t valueHead = head % valueHeads;
            const std::int64_t keyHead = valueHead / repeats;
            kernels::GatedDeltaHead problem;
            problem.q = queries.data<float>() + (row * keyHeads + keyHead) * positions * keyDim;
            problem.k = keys.data<float>() + (row * keyHeads + keyHead) * positions * keyDim;
            problem.keyStride = keyDim;
            problem.v = values.data<float>() + head * positions * valueDim;
            problem.valueStride = valueDim;
            problem.g = g.data<float>() + row * positions * valueHeads + valueHead;
            problem.beta = beta.data<float>() + row * positions * valueHeads + valueHead;
            problem.gateStride = valueHeads;
            if (keepMask.valid()) {
                problem.mask = keepMask.data<std::uint8_t>() + row * positions;
                problem.maskStride = 1;
            }
            problem.state = stateData + head * valueDim * keyDim;
            if (fromInitial) problem.initialState = initial.data<float>() + head * valueDim * keyDim;
            problem.y = yData + head * positions * valueDim;
            problem.yStride = valueDim;
            problem.positions = positions;
            problem.keyDim = keyDim;
            problem.valueDim = valueDim;
            const std::int64_t first = block * rowsPerBlock;
            if (chunk != 0) kernels::gatedDeltaChunkedRows(problem, first, std::min(valueDim, first + rowsPerBlock), chunk);
            else kernels::gatedDeltaRows(problem, first, std::min(valueDim, first + rowsPerBlock), path);
        }
    });
    return contiguous(astype(transpose(y, headsFirst), q.dtype()));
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
    if (chunk == 0 && !kernels::gatedDeltaPathAvailable(path)) throw ArrayError("This CPU cannot run the chosen gated delta kernel.");
    if (chunk != 0 && (chunk < 1 || chunk > kernels::maxDeltaChunk || q.shape(3) > kernels::maxChunkKeyDim)) {
        throw ArrayError("The chunked gated delta update takes chunks of 1 to " + std::to_string(kernels::maxDeltaChunk) +
                         " positions and keys of at most " + std::to_string(kernels::maxChunkKeyDim) + " features.");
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
    return recur(q, k, v, a, b, aLog, dtBias, Array(), state, mask, kernels::bestGatedDeltaPath(), ThreadPool::shared(), 0);
}

}  // namespace korvel::models
