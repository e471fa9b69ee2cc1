#pragma once

#include <cstdint>

#include "KORVELArray/Array.h"
#include "KORVELArray/ThreadPool.h"
#include "KORVELModels/NemotronHConfiguration.h"
#include "KORVELModels/NemotronHMambaKernels.h"

namespace korvel::models {

// The float32 weights of one Mamba-2 mixer as the scan reads them, contiguous.
struct NemotronHMambaWeights {
    mx::Array convolution;      // [K, C]: tap k of every channel; tap K − 1 meets the current position
    mx::Array convolutionBias;  // [C], or a null array
    mx::Array dtBias;           // [H]
    mx::Array A;                // [H], −exp(A_log)
    mx::Array D;                // [H]
    mx::Array normWeight;       // [H·P]
};

// How a run of more than one position goes through the state-space recurrence. Both give the
// same result up to rounding; one position always takes the recurrence.
enum class NemotronHScanForm {
    // Chunks of `chunkSize` positions: within a chunk a causal, decay-weighted sum over earlier
    // positions, the incoming state carried in, then the outgoing state.
    chunked,
    // Position by position.
    recurrent,
};

struct NemotronHScanOptions {
    NemotronHScanForm form = NemotronHScanForm::chunked;
    std::int64_t chunkSize = 256;
    nemotronh::kernels::MambaPath path = nemotronh::kernels::bestMambaPath();
    mx::ThreadPool* pool = nullptr;  // the shared pool when null
};

// The Mamba-2 mixer between its two projections, for `projected` [B, L, d_in + C + H] (the input
// projection's output, float32): split into gate z, xBC and dt; the causal depthwise convolution
// over the last K − 1 pre-convolution rows and SiLU; dt = softplus(dt + dt_bias) clipped to the
// configuration's limit; the state-space scan with the skip D; then y ⊙ SiLU(z) normalised per
// group of d_in / G channels and weighted. Returns [B, L, d_in] float32.
//
// `convolutionState` [B, K − 1, C] and `stateSpaceState` [B, H, P, N] are contiguous float32
// buffers that the caller alone holds; they are read as the history before the first position
// and overwritten with the history after the last one. Throws ModelError for arrays that do not
// fit the configuration. Heads run in parallel on the pool; one call at a time per pair of states.
mx::Array nemotronHMambaScan(const NemotronHConfiguration& configuration, const NemotronHMambaWeights& weights,
                             const mx::Array& projected, const mx::Array& convolutionState, const mx::Array& stateSpaceState,
                             const NemotronHScanOptions& options = {});

// The gated grouped RMS norm: q = y ⊙ SiLU(z) over the last axis, then each of `groups`
// contiguous blocks divided by its own root mean square (with `eps`) and multiplied by `weight`.
// y and z [..., D] float32 of one shape, weight [D]; returns float32. ModelError when the shapes do
// not fit or `groups` does not divide D.
mx::Array nemotronHGatedGroupNorm(const mx::Array& y, const mx::Array& z, const mx::Array& weight, std::int64_t groups, float eps);

}  // namespace korvel::models
