#pragma once

// The write-back of a decoder layer's branch output into its residual streams, made where the
// output is computed: stream s of each position gains weights[s] · output, each product rounded
// to the dtype and the sum again, as the layer's write-back on its own rounds them.

#include <cstddef>
#include <cstdint>

#include "KORVELArray/Array.h"

namespace korvel::brightarc {

// The streams a branch output goes into (streams [B, T, S·H]) with the weights of the write-back
// ([B, T, S]), as the residual in front of the branch gave them.
struct Qwen4ExpBranchWriteBack {
    mx::Array streams;
    mx::Array weights;
};

// Whether a branch output [rows[0], rows[1], hidden] of `dtype` can be written back in place of
// the layer: contiguous streams and weights of that dtype, a 16- or 32-bit float, of those rows.
bool qwen4ExpWriteBackFits(const Qwen4ExpBranchWriteBack& writeBack, mx::Dtype dtype, std::int64_t batch, std::int64_t positions,
                           std::int64_t hidden);

// The write-back of one run of channels of one position: `output` holds the branch output's
// channels [first, first + count) as its array holds them (rounded to `dtype`), `factors` the
// position's S weights as floats, `streams` and `target` the position's S·H channels. `room` has
// 2 · count floats and `bits` count values.
void qwen4ExpWriteBackRun(mx::Dtype dtype, const float* output, const float* factors, std::int64_t streamCount, std::int64_t hidden,
                          const std::byte* streams, std::byte* target, std::int64_t first, std::int64_t count, float* room, std::uint16_t* bits);

}  // namespace korvel::brightarc
