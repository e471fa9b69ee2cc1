/*
 * Runs the recurrence as plain array operations, position by position, feeding the state that one
 * step returns into the next and stacking outputs and intermediate states along axis 1. The
 * whole-sequence function checks q, k and v, computes decay and beta for all positions at once,
 * widens the key heads to the value heads, then passes slices to the single-step function. That
 * step checks nothing but the ranks of the gate and the mask, so a direct caller must repeat the
 * key heads itself. No state is kept between calls.
 */
#include "KORVELBrightArcNative/Qwen4ExpGatedDeltaRule.h"

#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"
#include "KORVELModels/GatedDeltaUpdate.h"

namespace korvel::brightarc {

using namespace mx;

namespace {

// Position t of [B, T, …] → [B, …].
Array at(const Array& a, std::int64_t t) {
    // Bounds cover all axes in full except axis 1. Squeezing axis 1 by name keeps a batch of one
    // as an axis.
    Shape start(static_cast<std::size_t>(a.ndim()), 0);
    Shape stop = a.shape();
    start[1] = t;
    stop[1] = t + 1;
    return squeeze(slice(a, start, stop), {1});
}

}  // namespace

Array qwen4ExpGatedDeltaG(const Array& aLog, const Array& a, const Array& dtBias) { return models::gatedDeltaDecay(aLog, a, dtBias); }

std::pair<Array, Array> qwen4ExpGatedDeltaStepOps(const Array& q, const Array& k, const Array& v, const Array& g, const Array& beta,
                                                  const Array& state, const Array& mask) {
    Array decay;
    // [B, H] becomes [B, H, 1, 1], one factor for a head's whole matrix; [B, H, Dk] becomes [B, H,
    // 1, Dk], one factor per key column.
    if (g.ndim() == 2) {
        decay = expand_dims(g, {2, 3});
    } else if (g.ndim() == 3) {
        decay = expand_dims(g, 2);
    } else {
        qwen4ExpPreconditionFailure("Unsupported gating shape " + shapeText(g.shape()));
    }
    const Array decayed = multiply(state, decay);
    const Array keyRow = expand_dims(k, 2);
    // The error is measured against the decayed state. With one channel, state 2, decay 0.5, k 1,
    // v 3 and beta 0.5: decayed 1, predicted 1, delta 1, updated 2.
    const Array predicted = sum(multiply(decayed, keyRow), -1);
    const Array delta = multiply(subtract(v, predicted), expand_dims(beta, 2));
    const Array updated = add(decayed, multiply(keyRow, expand_dims(delta, 3)));
    // Reads the updated state, so y includes this position's own value, and a mask does not change
    // y.
    const Array y = sum(multiply(updated, expand_dims(q, 2)), -1);
    if (!mask.valid()) return {y, updated};
    Array keep;
    if (mask.ndim() == 1) {
        keep = expand_dims(mask, {1, 2, 3});
    } else if (mask.ndim() == 2) {
        keep = expand_dims(mask, {2, 3});
    } else if (mask.ndim() == 3) {
        keep = expand_dims(mask, 3);
    } else {
        qwen4ExpPreconditionFailure("Unsupported mask shape " + shapeText(mask.shape()));
    }
    // The state before the decay: a masked position leaves it exactly as it was.
    return {y, where(keep, updated, state)};
}

std::pair<Array, Array> gatedDeltaUpdateWithStates(const Array& q, const Array& k, const Array& v, const Array& a, const Array& b,
                                                   const Array& aLog, const Array& dtBias, const Array& state, const Array& mask) {
    if (q.ndim() != 4 || k.shape() != q.shape() || v.ndim() != 4 || v.shape(0) != q.shape(0) || v.shape(1) != q.shape(1)) {
        qwen4ExpPreconditionFailure("The gated delta rule needs q and k [B, T, Hk, Dk] and v [B, T, Hv, Dv], not q " + shapeText(q.shape()) +
                                    ", k " + shapeText(k.shape()) + ", v " + shapeText(v.shape()) + ".");
    }
    const std::int64_t batch = q.shape(0);
    const std::int64_t positions = q.shape(1);
    const std::int64_t keyHeads = q.shape(2);
    const std::int64_t keyDim = q.shape(3);
    const std::int64_t valueHeads = v.shape(2);
    const std::int64_t valueDim = v.shape(3);
    // The zero test comes first because the remainder would otherwise divide by zero.
    if (keyHeads == 0 || valueHeads % keyHeads != 0 || positions < 1) {
        qwen4ExpPreconditionFailure("The gated delta rule needs at least one position and key heads that divide the value heads, not " +
                                    std::to_string(keyHeads) + " key and " + std::to_string(valueHeads) + " value heads over " +
                                    std::to_string(positions) + " positions.");
    }
    const Array beta = astype(sigmoid(b), Dtype::float32);
    const Array g = qwen4ExpGatedDeltaG(aLog, a, dtBias);
    Array queries = q;
    Array keys = k;
    const std::int64_t repeats = valueHeads / keyHeads;
    // Repeats sit next to each other: 2 key heads for 8 value heads give 4 copies, so key head 1
    // lands at heads 4 to 7.
    if (repeats >= 2) {
        queries = repeat(q, repeats, -2);
        keys = repeat(k, repeats, -2);
    }
    Array current = state.valid() ? astype(state, Dtype::float32) : zeros({batch, valueHeads, valueDim, keyDim}, Dtype::float32);
    std::vector<Array> outputs;
    std::vector<Array> states;
    outputs.reserve(static_cast<std::size_t>(positions));
    states.reserve(static_cast<std::size_t>(positions));
    for (std::int64_t t = 0; t < positions; ++t) {
        const Array qt = at(queries, t);
        auto [y, next] = qwen4ExpGatedDeltaStepOps(qt, at(keys, t), at(v, t), at(g, t), at(beta, t), current,
                                                   mask.valid() ? at(mask, t) : Array());
        // Only the output returns to q's dtype; the carried state stays float32, so rounding does
        // not build up across positions.
        outputs.push_back(astype(y, qt.dtype()));
        // Stored before the move below empties `next`.
        states.push_back(next);
        current = std::move(next);
    }
    return {stack(outputs, 1), stack(states, 1)};
}

}  // namespace korvel::brightarc
