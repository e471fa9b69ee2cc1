#pragma once

// The CPU kernels of the Mamba-2 selective scan, on float32 buffers laid out by
// `nemotronHMambaScan`. One call handles one head of one sequence, so callers split heads across
// threads and no two threads ever write one state. Every kernel has a scalar path beside the AVX2
// one; both run with denormals flushed (decays multiply state entries towards zero token after
// token), which changes nothing a float32 logit can show. Nothing is allocated inside.

#include <cstdint>

namespace korvel::models::nemotronh::kernels {

enum class MambaPath { scalar, avx2 };

// Whether this CPU can run the path, and the widest one it can.
bool mambaPathAvailable(MambaPath path);
MambaPath bestMambaPath();

// softplus(a) = log(1 + eᵃ), evaluated without overflow: a itself above 20, where the two agree
// to float precision.
float softplus(float a);

// One position of the causal depthwise convolution, before its activation:
// out[c] = bias[c] + Σ_k taps[k·channels + c] · inputs[k][c], where inputs[K − 1] is the position
// itself and `bias` may be null. `out` overlaps none of the inputs.
void mambaConvolution(const float* const* inputs, const float* taps, const float* bias, float* out, std::int64_t channels,
                      std::int64_t kernel, MambaPath path);

// One head over a run of positions. Position t's x (P values), B and C (N values each, the
// head's group) sit at `rowStride`·t floats after the given pointers, its dt and decay exp(dt·A)
// at `stepStride`·t, and its output y (P values) at `yStride`·t.
struct MambaHead {
    const float* x = nullptr;
    const float* b = nullptr;
    const float* c = nullptr;
    std::int64_t rowStride = 0;
    const float* dt = nullptr;
    const float* decay = nullptr;
    std::int64_t stepStride = 0;
    float skip = 0;          // D, the head's skip weight
    float* state = nullptr;  // [P, N], updated in place
    float* y = nullptr;
    std::int64_t yStride = 0;
    std::int64_t positions = 0;
    std::int64_t headDimensions = 0;  // P
    std::int64_t stateSize = 0;       // N
};

// The recurrence, position by position: S ← a·S + dt·x ⊗ B, y = S·C + D·x.
void mambaRecurrence(const MambaHead& head, MambaPath path);

// The scores C_i · B_j of one group over a chunk of L positions (rows `rowStride` floats apart),
// for j ≤ i, into `scores` [L, L] row-major; the upper triangle is left as it was.
void mambaChunkScores(const float* b, const float* c, std::int64_t rowStride, std::int64_t positions, std::int64_t stateSize,
                      float* scores, MambaPath path);

// What `mambaRecurrence` computes for one chunk, in the chunked form: within the chunk a causal,
// decay-weighted sum over earlier positions with the scores of `mambaChunkScores`, plus the
// incoming state's readout decayed to each position; then the outgoing state. The decays between
// positions are products of the per-position decays, so no exponent is ever positive. The chunk's
// B and C rows are first packed together so that the products run over contiguous rows in
// register tiles. `scratch` holds `mambaChunkScratchSize` floats.
void mambaChunk(const MambaHead& head, const float* scores, float* scratch, MambaPath path);
std::int64_t mambaChunkScratchSize(std::int64_t positions, std::int64_t headDimensions, std::int64_t stateSize);

}  // namespace korvel::models::nemotronh::kernels
