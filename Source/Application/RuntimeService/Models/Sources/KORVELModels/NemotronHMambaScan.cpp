/*
 * Carries projected rows through the Mamba-2 mixer by slicing raw float32 buffers and handing the
 * pieces to the kernels. A row holds the gate z, then xBC, then the raw dt. xBC is convolved and
 * activated, dt becomes a step and a decay, each head advances its own state and writes its
 * columns of y, and the gated norm joins y with z. The stages keep this order because each reads
 * what an earlier one filled. Both state arrays are overwritten in place, so the next call on them
 * continues the sequence.
 */
#include "KORVELModels/NemotronHMambaScan.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "KORVELArray/Creation.h"
#include "KORVELArray/Kernels/VectorKernels.h"
#include "KORVELArray/Movement.h"
#include "KORVELModels/ModelError.h"

namespace korvel::models {

namespace {

using nemotronh::kernels::MambaHead;

// Casts away const to write into the array's own buffer, so it is meant for arrays allocated here
// or passed by `checkState`; a write through it shows in every array sharing that buffer.
float* writable(const mx::Array& array) { return static_cast<float*>(const_cast<void*>(array.raw_data())); }

// The kernels walk bare pointers with fixed strides and check nothing themselves, so type,
// contiguity and shape must all be settled here.
void checkWeight(const mx::Array& array, const mx::Shape& shape, const char* name) {
    if (!array.valid() || array.dtype() != mx::float32 || !array.isContiguous() || array.shape() != shape) {
        throw ModelError(std::string("The Mamba scan's ") + name + " is not a contiguous float32 array of shape " + mx::shapeText(shape) + ".");
    }
}

void checkState(const mx::Array& array, const mx::Shape& shape, const char* name) {
    checkWeight(array, shape, name);
    // An empty state is exempt because nothing is ever written to it: with K = 1 the convolution
    // history is [B, 0, C].
    if (array.size() > 0 && !array.ownsBuffer()) throw ModelError(std::string("The Mamba scan's ") + name + " is not a buffer it may write.");
}

// y ⊙ SiLU(z), each group divided by its root mean square, times the weight.
void gatedNormRow(const float* y, const float* z, const float* weight, float* out, std::int64_t width, std::int64_t groups, float eps) {
    // `out` receives SiLU(z) before y is read, so it must not overlap y.
    mx::kernels::vector::silu(z, out, width);
    for (std::int64_t i = 0; i < width; ++i) out[i] *= y[i];
    const std::int64_t groupWidth = width / groups;
    for (std::int64_t g = 0; g < groups; ++g) {
        float* block = out + g * groupWidth;
        const float* scale = weight + g * groupWidth;
        // The squares are summed in double to limit rounding over wide groups. For a block {3, 4}
        // the mean square is 12.5, so with a negligible eps the values become about 0.849 and
        // 1.131 before the weight.
        double squares = 0;
        for (std::int64_t i = 0; i < groupWidth; ++i) squares += static_cast<double>(block[i]) * block[i];
        // eps is added to the mean square, under the root, so with a positive eps an all-zero
        // block stays zero instead of dividing by zero.
        const float inverse = 1.0f / std::sqrt(static_cast<float>(squares / static_cast<double>(groupWidth)) + eps);
        for (std::int64_t i = 0; i < groupWidth; ++i) block[i] = block[i] * inverse * scale[i];
    }
}

// Runs body(begin, end) over [0, count) on the pool, or inline when one item is all there is.
template <class Body>
void forEach(mx::ThreadPool& pool, std::int64_t count, std::int64_t chunk, Body&& body) {
    if (count <= 1) {
        if (count == 1) body(0, 1);
        return;
    }
    pool.parallelForChunks(count, chunk, body);
}

}  // namespace

mx::Array nemotronHMambaScan(const NemotronHConfiguration& configuration, const NemotronHMambaWeights& weights,
                             const mx::Array& projected, const mx::Array& convolutionState, const mx::Array& stateSpaceState,
                             const NemotronHScanOptions& options) {
    const std::int64_t H = configuration.mambaHeads;
    const std::int64_t P = configuration.mambaHeadDimensions;
    const std::int64_t N = configuration.stateSize;
    const std::int64_t G = configuration.groups;
    const std::int64_t K = configuration.convolutionKernel;
    const std::int64_t inner = configuration.mambaInnerSize();
    const std::int64_t channels = configuration.convolutionChannels();
    const std::int64_t rows = configuration.inputProjectionRows();
    if (!projected.valid() || projected.ndim() != 3 || projected.shape(2) != rows) {
        throw ModelError("The Mamba scan takes projections [B, L, " + std::to_string(rows) + "].");
    }
    if (options.chunkSize < 1) throw ModelError("The Mamba scan's chunks hold at least one position.");
    // The upper limit matches the fixed array of 64 row pointers that each convolution task keeps
    // on its stack.
    if (K < 1 || K > 64) throw ModelError("The Mamba scan's convolution has 1 to 64 taps.");
    const std::int64_t batch = projected.shape(0);
    const std::int64_t length = projected.shape(1);
    checkWeight(weights.convolution, {K, channels}, "convolution");
    if (weights.convolutionBias.valid()) checkWeight(weights.convolutionBias, {channels}, "convolution bias");
    checkWeight(weights.dtBias, {H}, "dt bias");
    checkWeight(weights.A, {H}, "A");
    checkWeight(weights.D, {H}, "D");
    checkWeight(weights.normWeight, {inner}, "norm weight");
    // The states are checked along with everything else before the first write, so a refused
    // argument leaves both of them as they were.
    checkState(convolutionState, {batch, K - 1, channels}, "convolution state");
    checkState(stateSpaceState, {batch, H, P, N}, "state-space state");
    const auto path = options.path;
    if (!nemotronh::kernels::mambaPathAvailable(path)) throw ModelError("The Mamba scan's instruction set is not available here.");
    mx::ThreadPool& pool = options.pool != nullptr ? *options.pool : mx::ThreadPool::shared();

    // Later code computes addresses as row · rows + offset, which needs packed float32 rows.
    // `input` has to live to the end of the call, as the final norm still reads z through `in`.
    const mx::Array input = mx::contiguous(mx::astype(projected, mx::float32));
    const float* in = input.data<float>();
    float* history = writable(convolutionState);
    float* states = writable(stateSpaceState);

    // The convolution: position t reads window rows t … t + K − 1 of [history; xBC].
    const mx::Array xbcArray = mx::Array::empty({batch, length, channels}, mx::float32);
    float* xbc = writable(xbcArray);
    const float* taps = weights.convolution.data<float>();
    const float* convolutionBias = weights.convolutionBias.valid() ? weights.convolutionBias.data<float>() : nullptr;
    // Joins the stored history and the new xBC columns into one window without copying. With K =
    // 4, indices 0 to 2 are history rows and index 3 is the first new position, so position 0 sees
    // three old rows and itself.
    const auto windowRow = [&](std::int64_t b, std::int64_t index) -> const float* {
        if (index < K - 1) return history + (b * (K - 1) + index) * channels;
        return in + (b * length + index - (K - 1)) * rows + inner;
    };
    forEach(pool, batch * length, 16, [&](std::int64_t begin, std::int64_t end) {
        const float* inputs[64];
        for (std::int64_t row = begin; row < end; ++row) {
            const std::int64_t b = row / length;
            const std::int64_t t = row % length;
            for (std::int64_t k = 0; k < K; ++k) inputs[k] = windowRow(b, t + k);
            float* out = xbc + row * channels;
            nemotronh::kernels::mambaConvolution(inputs, taps, convolutionBias, out, channels, K, path);
            // The activated values go only into `xbc`; the history keeps the rows from before the
            // convolution, which the next call has to convolve again.
            mx::kernels::vector::silu(out, out, channels);
        }
    });
    // The new history is the window's last K − 1 rows. Sources never lie before their
    // destination, so going forwards never overwrites a row still to be read.
    for (std::int64_t b = 0; b < batch; ++b) {
        // This has to wait until the convolution is done, since it overwrites rows the windows
        // read. With K = 4 and one new position, rows 1 and 2 move to 0 and 1, and the new row
        // becomes row 2.
        for (std::int64_t j = 0; j < K - 1; ++j) {
            const float* source = windowRow(b, length + j);
            float* destination = history + (b * (K - 1) + j) * channels;
            if (source != destination) std::memmove(destination, source, static_cast<std::size_t>(channels) * sizeof(float));
        }
    }

    // dt and the decay exp(dt·A) per position and head.
    const mx::Array stepArray = mx::Array::empty({2, batch * length, H}, mx::float32);
    // One allocation holds both tables: the first batch · length · H floats are dt, the rest the
    // decays, each indexed row · H + h.
    float* dt = writable(stepArray);
    float* decay = dt + batch * length * H;
    const float* dtBias = weights.dtBias.data<float>();
    const float* A = weights.A.data<float>();
    for (std::int64_t row = 0; row < batch * length; ++row) {
        const float* raw = in + row * rows + inner + channels;
        for (std::int64_t h = 0; h < H; ++h) {
            // The limits apply to the step before the decay is taken, so both tables agree. With A
            // = −1, a step of 0.1 gives a decay of about 0.905.
            const float step = std::clamp(nemotronh::kernels::softplus(raw[h] + dtBias[h]), configuration.timeStepMinimum,
                                          configuration.timeStepMaximum);
            dt[row * H + h] = step;
            decay[row * H + h] = std::exp(step * A[h]);
        }
    }

    const mx::Array yArray = mx::Array::empty({batch, length, inner}, mx::float32);
    float* y = writable(yArray);
    const float* D = weights.D.data<float>();
    // Neighbouring heads share a group's B and C: with H = 8 and G = 2, heads 0 to 3 read group 0
    // and heads 4 to 7 read group 1.
    const std::int64_t headsPerGroup = H / G;
    // Describes `count` positions of one head from `start` on. An xBC row holds x for all heads,
    // then B for all groups, then C for all groups. The state pointer does not depend on `start`,
    // which is how one chunk hands its state to the next.
    const auto headAt = [&](std::int64_t b, std::int64_t h, std::int64_t start, std::int64_t count) {
        const std::int64_t g = h / headsPerGroup;
        const float* row = xbc + (b * length + start) * channels;
        MambaHead head;
        head.x = row + h * P;
        head.b = row + inner + g * N;
        head.c = row + inner + G * N + g * N;
        head.rowStride = channels;
        head.dt = dt + (b * length + start) * H + h;
        head.decay = decay + (b * length + start) * H + h;
        head.stepStride = H;
        head.skip = D[h];
        head.state = states + (b * H + h) * P * N;
        head.y = y + (b * length + start) * inner + h * P;
        head.yStride = inner;
        head.positions = count;
        head.headDimensions = P;
        head.stateSize = N;
        return head;
    };

    if (length == 1 || options.form == NemotronHScanForm::recurrent) {
        // A task is one (sequence, head) pair, numbered b · H + h. Tasks write separate states and
        // separate columns of y, so they need no locking.
        forEach(pool, batch * H, 4, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t task = begin; task < end; ++task) {
                nemotronh::kernels::mambaRecurrence(headAt(task / H, task % H, 0, length), path);
            }
        });
    } else {
        // Capping the chunk at the run's length keeps the score and scratch buffers small for
        // short runs. A run of 600 with chunks of 256 gives three chunks, the last holding 88
        // positions.
        const std::int64_t chunk = std::min(options.chunkSize, length);
        const std::int64_t chunks = (length + chunk - 1) / chunk;
        // Scores C_i·B_j per (sequence, group, chunk), shared by the group's heads.
        const mx::Array scoresArray = mx::Array::empty({batch, G, chunks, chunk * chunk}, mx::float32);
        float* scores = writable(scoresArray);
        const auto scoresAt = [&](std::int64_t b, std::int64_t g, std::int64_t index) {
            // Every slot has room for a full chunk, so a shorter last chunk just fills the front
            // of its slot.
            return scores + ((b * G + g) * chunks + index) * chunk * chunk;
        };
        forEach(pool, batch * G * chunks, 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t task = begin; task < end; ++task) {
                // Undoes the numbering of `scoresAt`: with G = 2 and three chunks, task 4 is chunk
                // 1 of group 1 in sequence 0.
                const std::int64_t index = task % chunks;
                const std::int64_t g = (task / chunks) % G;
                const std::int64_t b = task / (chunks * G);
                const std::int64_t start = index * chunk;
                const float* row = xbc + (b * length + start) * channels + inner;
                nemotronh::kernels::mambaChunkScores(row + g * N, row + G * N + g * N, channels, std::min(chunk, length - start), N,
                                                     scoresAt(b, g, index), path);
            }
        });
        const std::int64_t scratchSize = nemotronh::kernels::mambaChunkScratchSize(chunk, P, N);
        forEach(pool, batch * H, 1, [&](std::int64_t begin, std::int64_t end) {
            // Scratch for one head at a time: a few hundred kilobytes per thread at the published widths.
            const mx::Array scratchArray = mx::Array::empty({scratchSize}, mx::float32);
            float* scratch = writable(scratchArray);
            for (std::int64_t task = begin; task < end; ++task) {
                const std::int64_t b = task / H;
                const std::int64_t h = task % H;
                // A head's chunks run in order on one thread because each starts from the state
                // the previous one left; only whole heads may run in parallel.
                for (std::int64_t index = 0; index < chunks; ++index) {
                    const std::int64_t start = index * chunk;
                    nemotronh::kernels::mambaChunk(headAt(b, h, start, std::min(chunk, length - start)), scoresAt(b, h / headsPerGroup, index),
                                                   scratch, path);
                }
            }
        });
    }

    const mx::Array output = mx::Array::empty({batch, length, inner}, mx::float32);
    float* out = writable(output);
    const float* normWeight = weights.normWeight.data<float>();
    forEach(pool, batch * length, 16, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
            gatedNormRow(y + row * inner, in + row * rows, normWeight, out + row * inner, inner, G, configuration.layerNormEpsilon);
        }
    });
    return output;
}

// Applies the same row routine as the scan, but serially on the calling thread, treating all
// leading axes as rows: y of shape [2, 3, 8] gives six rows of width 8.
mx::Array nemotronHGatedGroupNorm(const mx::Array& y, const mx::Array& z, const mx::Array& weight, std::int64_t groups, float eps) {
    if (!y.valid() || !z.valid() || y.ndim() < 1 || y.shape() != z.shape() || y.dtype() != mx::float32 || z.dtype() != mx::float32) {
        throw ModelError("The gated norm takes float32 y and z of one shape.");
    }
    const std::int64_t width = y.shape(-1);
    if (groups < 1 || width % groups != 0) throw ModelError("The gated norm's groups do not divide its width.");
    const mx::Array w = mx::contiguous(mx::astype(weight, mx::float32));
    if (w.shape() != mx::Shape{width}) throw ModelError("The gated norm's weight does not fit its width.");
    const mx::Array yc = mx::contiguous(y);
    const mx::Array zc = mx::contiguous(z);
    const mx::Array output = mx::Array::empty(y.shape(), mx::float32);
    // The width is tested first because an empty last axis would otherwise divide by zero.
    const std::int64_t rowCount = width == 0 ? 0 : y.size() / width;
    for (std::int64_t row = 0; row < rowCount; ++row) {
        gatedNormRow(yc.data<float>() + row * width, zc.data<float>() + row * width, w.data<float>(), writable(output) + row * width, width,
                     groups, eps);
    }
    return output;
}

}  // namespace korvel::models
