#pragma once

// One decode position of the gated delta-net between its input products and its output product,
// on one pass over the pool: per value head the convolution over the window and the new inputs,
// SiLU, the L2 norms of its key head's query and key (recomputed by each value head of a key
// head: a few hundred channels), the gated delta step on the state where it is, and the gated RMS
// norm. Every value is rounded where the array operations of the general path round it (after the
// convolution, SiLU, each step of the norms, the recurrence's output, the RMS norm and the gate),
// with the same kernels, so both paths give the same bits.

#include <cstdint>
#include <string>

#include "KORVELArray/Array.h"

namespace korvel::brightarc {

struct Qwen4ExpGatedDeltaDecodeInputs {
    // The input products of one position: qkv [B, 1, convDim], z [B, 1, Hv·Dv], a, b [B, 1, Hv],
    // all of one float dtype.
    mx::Array qkv, z, a, b;
    // The last K − 1 convolution inputs [B, K − 1, convDim] in qkv's dtype, or null for zeros.
    mx::Array window;
    mx::Array convWeight;  // [convDim, K, 1]
    mx::Array aLog, dtBias;  // [Hv], float32
    mx::Array normWeight;    // [Dv]
    float normEps = 0;
    bool sigmoidGate = false;  // else SiLU
    std::int64_t keyHeads = 0, keyDim = 0, valueHeads = 0, valueDim = 0;
};

struct Qwen4ExpGatedDeltaDecodeOutputs {
    mx::Array y;       // [B, 1, Hv, Dv], the gated norm's output in its dtype (the convolution's)
    mx::Array window;  // the next window, a new array
};

// Whether the fused step takes these inputs: float16, bfloat16 or float32 operands, a window in
// qkv's dtype, float32 decays, head widths of at most 1,024 and a kernel of 2 to 8 taps. Other
// inputs go through the array operations.
bool qwen4ExpGatedDeltaDecodeFits(const Qwen4ExpGatedDeltaDecodeInputs& inputs);

// The step, the state [B, Hv, Dv, Dk] (contiguous float32) updated in place. Needs inputs that fit.
Qwen4ExpGatedDeltaDecodeOutputs qwen4ExpGatedDeltaDecodeStep(const Qwen4ExpGatedDeltaDecodeInputs& inputs, mx::Array& state);

}  // namespace korvel::brightarc
