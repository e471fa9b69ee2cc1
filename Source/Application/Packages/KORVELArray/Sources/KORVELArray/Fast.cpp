#include "KORVELArray/Fast.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Creation.h"
#include "KORVELArray/Elementwise.h"
#include "KORVELArray/Kernels/Convert.h"
#include "KORVELArray/Kernels/FastKernels.h"
#include "KORVELArray/Kernels/StridedLoop.h"
#include "KORVELArray/Kernels/VectorKernels.h"
#include "KORVELArray/Movement.h"
#include "KORVELArray/ThreadPool.h"

namespace korvel::mx::fast {

namespace {

void requireFloat(const Array& x, const char* operation) {
    if (!isFloating(x.dtype()) || x.ndim() == 0) {
        throw ArrayError(std::string(operation) + " takes a float array with at least one axis, not " +
                         std::string(dtypeName(x.dtype())) + " " + shapeText(x.shape()) + ".");
    }
}

// A float32 [D] copy of an optional per-feature parameter.
Array featureVector(const Array& parameter, std::int64_t features, const char* operation) {
    if (!parameter.valid()) return parameter;
    if (parameter.ndim() != 1 || parameter.shape(0) != features) {
        throw ArrayError(std::string(operation) + ": parameter " + shapeText(parameter.shape()) + " must be [" + std::to_string(features) + "].");
    }
    return contiguous(astype(parameter, Dtype::float32));
}

const float* pointer(const Array& a) { return a.valid() ? a.data<float>() : nullptr; }

// Float32 with unit stride along the last axis, copying only when needed.
Array rowsReadable(const Array& a) {
    Array result = astype(a, Dtype::float32);
    if (result.ndim() > 0 && result.shape(-1) > 1 && result.strides().back() != 1) result = contiguous(result);
    return result;
}

// Rows of d features a pool task takes when each row is normalised: about 16K values.
std::int64_t normRowsPerTask(std::int64_t d) { return std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(1, d)); }

// `floats` of scratch for the calling thread's rows, kept per thread: once a decode step has run,
// its norms allocate nothing here.
float* rowRoom(std::int64_t floats) {
    thread_local std::vector<float> room;
    if (room.size() < static_cast<std::size_t>(floats)) room.resize(static_cast<std::size_t>(floats));
    return room.data();
}

// Applies row(in, out) to each row of `d` features of x in float32, rows split across the pool,
// and answers the rows in x's dtype.
template <class Row>
Array normalizedRows(const Array& x, std::int64_t d, Row&& row) {
    const Array in = contiguous(astype(x, Dtype::float32));
    Array out = Array::empty(x.shape(), Dtype::float32);
    const float* source = in.data<float>();
    auto* target = static_cast<float*>(out.mutable_data());
    const std::int64_t rows = d == 0 ? 0 : x.size() / d;
    ThreadPool::shared().parallelFor(rows, normRowsPerTask(d),
                                     [&](std::int64_t begin, std::int64_t end) {
                                         for (std::int64_t r = begin; r < end; ++r) row(source + r * d, target + r * d);
                                     });
    return astype(out, x.dtype());
}

// The cosines and sines of rope's angles for positions offset … offset + length − 1, [length][2 ·
// pairs] (cosines, then sines), kept per thread: the calls of one decode step (queries and keys
// of every layer, all at one offset) compute them once, and a step allocates nothing for them.
struct RopeTable {
    std::vector<float> frequencies;  // angle per unit of position, scale folded in
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::vector<float> angles;
};

const float* ropeTable(std::int64_t pairs, int dims, std::optional<float> base, float scale, const Array& given, std::int64_t offset,
                       std::int64_t length) {
    thread_local RopeTable table;
    thread_local std::vector<float> frequencies;
    frequencies.resize(static_cast<std::size_t>(pairs));
    for (std::int64_t i = 0; i < pairs; ++i) {
        if (given.valid()) {
            frequencies[static_cast<std::size_t>(i)] = scale / given.data<float>()[i];
        } else {
            const double exponent = -2.0 * static_cast<double>(i) / dims;
            frequencies[static_cast<std::size_t>(i)] = static_cast<float>(scale * std::pow(static_cast<double>(*base), exponent));
        }
    }
    if (frequencies == table.frequencies && offset == table.offset && length <= table.length) return table.angles.data();
    table.frequencies = frequencies;
    table.offset = offset;
    table.length = length;
    table.angles.resize(static_cast<std::size_t>(length * 2 * pairs));
    // Plain pointers: inside the ranges, the thread-local names would be the workers' own.
    float* angles = table.angles.data();
    const float* perPosition = table.frequencies.data();
    ThreadPool::shared().parallelFor(length, 64, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t l = begin; l < end; ++l) {
            const auto position = static_cast<float>(offset + l);
            for (std::int64_t i = 0; i < pairs; ++i) {
                const float theta = position * perPosition[i];
                angles[l * 2 * pairs + i] = std::cos(theta);
                angles[l * 2 * pairs + pairs + i] = std::sin(theta);
            }
        }
    });
    return angles;
}

}  // namespace

Array rms_norm(const Array& x, const Array& weight, float eps) {
    requireFloat(x, "rms_norm");
    const std::int64_t d = x.shape(-1);
    const Array w = featureVector(weight, d, "rms_norm");
    if (x.dtype() == Dtype::bfloat16) {
        // Row by row from and to bfloat16, without float32 arrays in between.
        const Array in = contiguous(x);
        Array out = Array::empty(x.shape(), Dtype::bfloat16);
        const auto* source = static_cast<const std::uint16_t*>(in.raw_data());
        auto* target = static_cast<std::uint16_t*>(out.mutable_data());
        const std::int64_t rows = d == 0 ? 0 : x.size() / d;
        ThreadPool::shared().parallelFor(rows, normRowsPerTask(d), [&](std::int64_t begin, std::int64_t end) {
            float* room = rowRoom(d);
            for (std::int64_t r = begin; r < end; ++r) kernels::fast::rmsNormRowBfloat16(source + r * d, pointer(w), target + r * d, d, eps, room);
        });
        return out;
    }
    return normalizedRows(x, d, [&](const float* in, float* out) { kernels::fast::rmsNormRow(in, pointer(w), out, d, eps); });
}

SumAndNorm add_rms_norm(const Array& x, const Array& residual, const Array& weight, float eps) {
    requireFloat(x, "rms_norm");
    const Dtype dtype = promoteTypes(x.dtype(), residual.dtype());
    if (x.shape() != residual.shape() || !isFloating(residual.dtype()) || dtype == Dtype::float64) {
        Array sum = add(x, residual);
        Array normalized = rms_norm(sum, weight, eps);
        return {std::move(sum), std::move(normalized)};
    }
    const std::int64_t d = x.shape(-1);
    const Array w = featureVector(weight, d, "rms_norm");
    const Array a = contiguous(x);
    const Array b = contiguous(residual);
    SumAndNorm result{Array::empty(x.shape(), dtype), Array::empty(x.shape(), dtype)};
    const std::size_t element = size_of(dtype);
    const auto* left = static_cast<const std::byte*>(a.raw_data());
    const auto* right = static_cast<const std::byte*>(b.raw_data());
    auto* sums = static_cast<std::byte*>(result.sum.mutable_data());
    auto* norms = static_cast<std::byte*>(result.normalized.mutable_data());
    const std::int64_t rows = d == 0 ? 0 : x.size() / d;
    if (dtype == Dtype::bfloat16 && a.dtype() == dtype && b.dtype() == dtype) {
        using Bits = const std::uint16_t*;
        ThreadPool::shared().parallelFor(rows, normRowsPerTask(d), [&](std::int64_t begin, std::int64_t end) {
            float* room = rowRoom(d);
            for (std::int64_t r = begin; r < end; ++r) {
                const std::size_t at = static_cast<std::size_t>(r * d) * element;
                kernels::fast::addRmsNormRowBfloat16(reinterpret_cast<Bits>(left + at), reinterpret_cast<Bits>(right + at), pointer(w),
                                                     reinterpret_cast<std::uint16_t*>(sums + at), reinterpret_cast<std::uint16_t*>(norms + at),
                                                     d, eps, room);
            }
        });
        return result;
    }
    if (dtype == Dtype::float32 && a.dtype() == dtype && b.dtype() == dtype) {
        // The sum written straight into its array, and normalised from there.
        const float* xValues = a.data<float>();
        const float* residualValues = b.data<float>();
        auto* sumValues = static_cast<float*>(result.sum.mutable_data());
        auto* normValues = static_cast<float*>(result.normalized.mutable_data());
        ThreadPool::shared().parallelFor(rows, normRowsPerTask(d), [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t r = begin; r < end; ++r) {
                const std::int64_t at = r * d;
                for (std::int64_t i = 0; i < d; ++i) sumValues[at + i] = xValues[at + i] + residualValues[at + i];
                kernels::fast::rmsNormRow(sumValues + at, pointer(w), normValues + at, d, eps);
            }
        });
        return result;
    }
    ThreadPool::shared().parallelFor(rows, normRowsPerTask(d),
                                     [&](std::int64_t begin, std::int64_t end) {
        float* first = rowRoom(3 * d);
        float* second = first + d;
        float* normed = second + d;
        for (std::int64_t r = begin; r < end; ++r) {
            const std::size_t at = static_cast<std::size_t>(r * d) * element;
            kernels::loadConverted<float>(a.dtype(), left + static_cast<std::size_t>(r * d) * size_of(a.dtype()), 1, d, first);
            kernels::loadConverted<float>(b.dtype(), right + static_cast<std::size_t>(r * d) * size_of(b.dtype()), 1, d, second);
            for (std::int64_t i = 0; i < d; ++i) first[i] += second[i];
            // The norm reads the sum as stored, rounded to its dtype.
            kernels::storeConverted<float>(dtype, sums + at, 1, d, first);
            if (dtype != Dtype::float32) kernels::loadConverted<float>(dtype, sums + at, 1, d, first);
            kernels::fast::rmsNormRow(first, pointer(w), normed, d, eps);
            kernels::storeConverted<float>(dtype, norms + at, 1, d, normed);
        }
    });
    return result;
}

Array layer_norm(const Array& x, const Array& weight, const Array& bias, float eps) {
    requireFloat(x, "layer_norm");
    const std::int64_t d = x.shape(-1);
    const Array w = featureVector(weight, d, "layer_norm");
    const Array b = featureVector(bias, d, "layer_norm");
    return normalizedRows(x, d, [&](const float* in, float* out) {
        kernels::fast::layerNormRow(in, pointer(w), pointer(b), out, d, eps);
    });
}

namespace {

// The rotated features of rope, and the frequency of each pair (scale folded in).
struct RopeSetup {
    std::int64_t pairs = 0;
    Array given;
};

RopeSetup ropeSetup(const Array& x, int dims, std::optional<float> base, const Array& freqs) {
    requireFloat(x, "rope");
    if (x.ndim() < 2) throw ArrayError("rope needs [..., L, D], not " + shapeText(x.shape()) + ".");
    const std::int64_t d = x.shape(-1);
    if (dims <= 0 || dims % 2 != 0 || dims > d) {
        throw ArrayError("rope: " + std::to_string(dims) + " rotated features must be even, positive and at most " + std::to_string(d) + ".");
    }
    if (base.has_value() == freqs.valid()) throw ArrayError("rope takes either a base or frequencies, exactly one.");
    const std::int64_t pairs = dims / 2;
    return {pairs, freqs.valid() ? featureVector(freqs, pairs, "rope") : Array()};
}

// Rotates every row of x [..., L, D] by the cosines and sines of its position l, [L][2 · pairs].
// Rows of float32, bfloat16 or float16 whose features are contiguous (as in the head views of a
// projection's output) are read where they lie and widened one at a time, and each result is
// rounded to x's dtype as it is written: no widened copy of x, and no float32 result.
Array rotateRows(const Array& x, std::int64_t pairs, const float* angles, bool traditional) {
    const std::int64_t d = x.shape(-1);
    const std::int64_t length = x.shape(-2);
    const std::int64_t rows = d == 0 ? 0 : x.size() / d;
    const Dtype dtype = x.dtype();
    const bool inPlace = (dtype == Dtype::float32 || dtype == Dtype::bfloat16 || dtype == Dtype::float16) &&
                         (d <= 1 || x.strides().back() == 1);
    const std::int64_t grain = std::max<std::int64_t>(1, 32768 / std::max<std::int64_t>(1, d));
    if (!inPlace) {
        const Array in = contiguous(astype(x, Dtype::float32));
        Array out = Array::empty(x.shape(), Dtype::float32);
        const float* source = in.data<float>();
        auto* target = static_cast<float*>(out.mutable_data());
        ThreadPool::shared().parallelFor(rows, grain, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t r = begin; r < end; ++r) {
                const float* cosines = angles + (r % length) * 2 * pairs;
                kernels::fast::ropeRow(source + r * d, target + r * d, d, pairs, cosines, cosines + pairs, traditional);
            }
        });
        return astype(out, dtype);
    }
    Array out = Array::empty(x.shape(), dtype);
    const auto element = static_cast<std::int64_t>(size_of(dtype));
    const auto* source = static_cast<const std::byte*>(x.raw_data());
    auto* target = static_cast<std::byte*>(out.mutable_data());
    const Shape& shape = x.shape();
    const Strides& strides = x.strides();
    const int leading = x.ndim() - 1;
    ThreadPool::shared().parallelFor(rows, grain, [&](std::int64_t begin, std::int64_t end) {
        // Per thread, so that a decode step allocates nothing here once it has run.
        thread_local std::vector<float> room;
        room.resize(static_cast<std::size_t>(2 * d));
        float* widened = room.data();
        float* rotated = widened + d;
        // The row's index along each leading axis, counted on from `begin`.
        std::array<std::int64_t, 8> index{};
        std::vector<std::int64_t> wideIndex;
        std::int64_t* at = index.data();
        if (leading > static_cast<int>(index.size())) {
            wideIndex.resize(static_cast<std::size_t>(leading));
            at = wideIndex.data();
        }
        std::int64_t offset = 0;
        for (std::int64_t axis = leading - 1, rest = begin; axis >= 0; --axis) {
            const std::int64_t axisLength = shape[static_cast<std::size_t>(axis)];
            at[axis] = rest % axisLength;
            rest /= axisLength;
            offset += at[axis] * strides[static_cast<std::size_t>(axis)];
        }
        for (std::int64_t r = begin; r < end; ++r) {
            const float* cosines = angles + (r % length) * 2 * pairs;
            const std::byte* in = source + offset * element;
            std::byte* written = target + r * d * element;
            if (dtype == Dtype::float32) {
                kernels::fast::ropeRow(reinterpret_cast<const float*>(in), reinterpret_cast<float*>(written), d, pairs, cosines,
                                       cosines + pairs, traditional);
            } else {
                kernels::loadConverted<float>(dtype, in, 1, d, widened);
                kernels::fast::ropeRow(widened, rotated, d, pairs, cosines, cosines + pairs, traditional);
                kernels::storeConverted<float>(dtype, written, 1, d, rotated);
            }
            // The next row: the last leading axis moves on, carrying into the ones before it.
            for (int axis = leading - 1; axis >= 0; --axis) {
                offset += strides[static_cast<std::size_t>(axis)];
                if (++at[axis] < shape[static_cast<std::size_t>(axis)] || axis == 0) break;
                offset -= at[axis] * strides[static_cast<std::size_t>(axis)];
                at[axis] = 0;
            }
        }
    });
    return out;
}

}  // namespace

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, std::int64_t offset,
           const Array& freqs) {
    const RopeSetup setup = ropeSetup(x, dims, base, freqs);
    const float* angles = ropeTable(setup.pairs, dims, base, scale, setup.given, offset, x.shape(-2));
    return rotateRows(x, setup.pairs, angles, traditional);
}

const float* rope_angles(int dims, std::optional<float> base, float scale, std::int64_t offset, const Array& freqs) {
    if (dims <= 0 || dims % 2 != 0) throw ArrayError("rope: " + std::to_string(dims) + " rotated features must be even and positive.");
    if (base.has_value() == freqs.valid()) throw ArrayError("rope takes either a base or frequencies, exactly one.");
    const std::int64_t pairs = dims / 2;
    const Array given = freqs.valid() ? featureVector(freqs, pairs, "rope") : Array();
    return ropeTable(pairs, dims, base, scale, given, offset, 1);
}

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, const Array& positions,
           const Array& freqs) {
    const RopeSetup setup = ropeSetup(x, dims, base, freqs);
    const std::int64_t length = x.shape(-2);
    if (!positions.valid() || positions.ndim() != 1 || positions.shape(0) != length) {
        throw ArrayError("rope needs one position for each of the " + std::to_string(length) + " rows.");
    }
    const std::vector<float> at = astype(positions, Dtype::float32).toVector<float>();
    std::vector<float> angles(static_cast<std::size_t>(length * 2 * setup.pairs));
    for (std::int64_t i = 0; i < setup.pairs; ++i) {
        float frequency = 0;
        if (setup.given.valid()) {
            frequency = scale / setup.given.data<float>()[i];
        } else {
            frequency = static_cast<float>(scale * std::pow(static_cast<double>(*base), -2.0 * static_cast<double>(i) / dims));
        }
        for (std::int64_t l = 0; l < length; ++l) {
            const float theta = at[static_cast<std::size_t>(l)] * frequency;
            angles[static_cast<std::size_t>(l * 2 * setup.pairs + i)] = std::cos(theta);
            angles[static_cast<std::size_t>(l * 2 * setup.pairs + setup.pairs + i)] = std::sin(theta);
        }
    }
    return rotateRows(x, setup.pairs, angles.data(), traditional);
}

namespace {

// A gated unit: kernel(gate, up) element by element in float32, returned in the promoted dtype.
Array gatedUnit(const Array& gate, const Array& up, const char* name, void (*kernel)(const float*, const float*, float*, std::int64_t)) {
    requireFloat(gate, name);
    requireFloat(up, name);
    if (gate.shape() != up.shape()) {
        throw ArrayError(std::string(name) + " takes two arrays of one shape, not " + shapeText(gate.shape()) + " and " + shapeText(up.shape()) + ".");
    }
    const Array a = contiguous(astype(gate, Dtype::float32));
    const Array b = contiguous(astype(up, Dtype::float32));
    Array out = Array::empty(gate.shape(), Dtype::float32);
    auto* target = static_cast<float*>(out.mutable_data());
    // A decode step's row is far below the threshold and stays on the caller's thread.
    ThreadPool::shared().parallelFor(out.size(), kernels::parallelThreshold, [&](std::int64_t begin, std::int64_t end) {
        kernel(a.data<float>() + begin, b.data<float>() + begin, target + begin, end - begin);
    });
    return astype(out, promoteTypes(gate.dtype(), up.dtype()));
}

}  // namespace

Array swiglu(const Array& gate, const Array& up) { return gatedUnit(gate, up, "swiglu", kernels::vector::swiglu); }

Array geglu(const Array& gate, const Array& up) { return gatedUnit(gate, up, "geglu", kernels::vector::geglu); }

Array softcap(const Array& x, float cap) {
    requireFloat(x, "softcap");
    if (!(cap > 0) || !std::isfinite(cap)) throw ArrayError("softcap needs a positive finite cap.");
    const Array in = contiguous(astype(x, Dtype::float32));
    Array out = Array::empty(x.shape(), Dtype::float32);
    auto* target = static_cast<float*>(out.mutable_data());
    ThreadPool::shared().parallelFor(out.size(), kernels::parallelThreshold, [&](std::int64_t begin, std::int64_t end) {
        kernels::vector::softcap(in.data<float>() + begin, target + begin, end - begin, cap);
    });
    return astype(out, x.dtype());
}

namespace {

using kernels::fast::AttentionRow;
using kernels::fast::CacheElement;

std::optional<CacheElement> cacheElement(Dtype dtype) {
    switch (dtype) {
    case Dtype::float32: return CacheElement::float32;
    case Dtype::bfloat16: return CacheElement::bfloat16;
    case Dtype::float16: return CacheElement::float16;
    default: return std::nullopt;
    }
}

// A key or value cache as the kernels read it: in place when its dtype is one they widen and each
// row (the last axis) is contiguous, as in a slice of a longer preallocated cache; otherwise a
// float32 copy.
Array cacheReadable(const Array& a, bool inPlace) {
    if (inPlace && cacheElement(a.dtype()) && (a.shape(-1) <= 1 || a.strides().back() == 1)) return a;
    return rowsReadable(a);
}

const void* elementAt(const Array& a, std::int64_t index) {
    return static_cast<const std::byte*>(a.raw_data()) + index * static_cast<std::int64_t>(a.itemsize());
}

// The additive float32 mask of an AttentionMask array, and its strides over [B, Hq, Lq, Lk] with
// stride 0 on broadcast axes: a [Lq, Lk] mask is not widened to every head.
struct AdditiveMask {
    Array values;
    std::array<std::int64_t, 4> strides{};
};

// The mask's shape with leading axes of 1 up to four, checked to broadcast to `target`.
Shape maskShape(const Array& mask, const Shape& target) {
    if (mask.ndim() > 4) throw ArrayError("An attention mask has at most four axes.");
    Shape shape(static_cast<std::size_t>(4 - mask.ndim()), 1);
    shape.insert(shape.end(), mask.shape().begin(), mask.shape().end());
    for (std::size_t axis = 0; axis < 4; ++axis) {
        if (shape[axis] != 1 && shape[axis] != target[axis]) {
            throw ArrayError("The attention mask " + shapeText(mask.shape()) + " does not broadcast to " + shapeText(target) + ".");
        }
    }
    if (target[3] > 1 && shape[3] == 1) throw ArrayError("An attention mask needs one entry per key.");
    return shape;
}

AdditiveMask additiveMask(const Array& mask, const Shape& target) {
    if (!mask.valid()) return {};
    const Shape shape = maskShape(mask, target);
    Array values = reshape(mask, shape);
    if (values.dtype() == Dtype::bool_) values = where(values, 0.0f, -std::numeric_limits<float>::infinity());
    AdditiveMask result{contiguous(astype(values, Dtype::float32)), {}};
    const Strides strides = contiguousStrides(shape);
    for (std::size_t axis = 0; axis < 4; ++axis) result.strides[axis] = shape[axis] == 1 ? 0 : strides[axis];
    return result;
}

// The keys a boolean mask lets each query see, as ascending lists, one per (batch, head, query)
// of the mask (a broadcast axis has one entry). The kernels then read only those keys.
struct KeyLists {
    std::vector<std::int32_t> indices;
    std::vector<std::int64_t> starts;  // where each list begins, then the end of the last
    std::int64_t batches = 1;
    std::int64_t heads = 1;
    std::int64_t queries = 1;

    std::int64_t list(std::int64_t b, std::int64_t h, std::int64_t i) const {
        return ((batches == 1 ? 0 : b) * heads + (heads == 1 ? 0 : h)) * queries + i;
    }
    const std::int32_t* keys(std::int64_t list) const { return indices.data() + starts[static_cast<std::size_t>(list)]; }
    std::int64_t count(std::int64_t list) const {
        return starts[static_cast<std::size_t>(list) + 1] - starts[static_cast<std::size_t>(list)];
    }
};

// The lists of a boolean mask (cut by the causal limit when both are given), when they hold at
// most half the keys the queries could otherwise see: denser masks keep the additive path, whose
// position tiles read each key once for several queries. A single position (a decode step) has
// no tiles to lose, and every masked key it skips is a key neither read nor scored: its lists are
// taken up to seven eighths of the keys.
std::optional<KeyLists> sparseKeyLists(const AttentionMask& mask, const Shape& target) {
    if (!mask.array.valid() || mask.array.dtype() != Dtype::bool_) return std::nullopt;
    const std::int64_t queries = target[2];
    // Lists worth taking hold at most numerator / denominator of the keys.
    const std::int64_t numerator = queries == 1 ? 7 : 1;
    const std::int64_t denominator = queries == 1 ? 8 : 2;
    const std::int64_t keys = target[3];
    if (keys > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    const Shape shape = maskShape(mask.array, target);
    KeyLists lists;
    lists.batches = shape[0];
    lists.heads = shape[1];
    lists.queries = queries;
    const Array allowed = contiguous(broadcast_to(reshape(mask.array, shape), {shape[0], shape[1], queries, keys}));
    const auto* bits = static_cast<const std::uint8_t*>(allowed.raw_data());
    const std::int64_t count = shape[0] * shape[1] * queries;
    lists.starts.reserve(static_cast<std::size_t>(count) + 1);
    lists.starts.push_back(0);
    std::int64_t dense = 0;
    for (std::int64_t l = 0; l < count; ++l) {
        const std::int64_t i = l % queries;
        const std::int64_t limit = mask.causal ? std::clamp<std::int64_t>(i + (keys - queries) + 1, 0, keys) : keys;
        const std::size_t at = lists.indices.size();
        lists.indices.resize(at + static_cast<std::size_t>(limit + kernels::fast::listSlack));
        const std::int64_t allowedCount = kernels::fast::listAllowedKeys(bits + l * keys, limit, lists.indices.data() + at);
        lists.indices.resize(at + static_cast<std::size_t>(allowedCount));
        dense += limit;
        lists.starts.push_back(static_cast<std::int64_t>(lists.indices.size()));
        if (denominator * static_cast<std::int64_t>(lists.indices.size()) > numerator * (dense + (count - l - 1) * keys)) return std::nullopt;
    }
    if (denominator * static_cast<std::int64_t>(lists.indices.size()) > numerator * dense) return std::nullopt;
    return lists;
}

std::atomic<bool> cutRowsMergedWhereTheyFinish{true};

// Below this many keys a range is not worth waking a thread for.
constexpr std::int64_t minimumKeysPerPart = 256;
constexpr std::int64_t rangesPerThread = 4;

// A range of the keys laid end to end, [begin, end) of range `part`, as one thread takes it.
struct AttentionPiece {
    std::int64_t part;
    std::int64_t begin;
    std::int64_t end;
};

// What one call keeps besides its output, grown as calls need and kept for the next call on the
// same thread. A call never runs inside another on one thread, so one room per thread suffices.
struct AttentionRoom {
    std::vector<std::int64_t> rowStart;
    std::vector<float> states;
    std::vector<const float*> cutStates;
    std::vector<std::int64_t> cutRows;
    std::vector<std::int64_t> cutFirstState;
    std::unique_ptr<std::atomic<std::int64_t>[]> cutRemaining;
    std::int64_t remainingCapacity = 0;
    std::vector<AttentionPiece> pieces;
    std::vector<std::int64_t> bounds;

    // Room for the states and cut rows of `parts` ranges.
    void reserve(std::int64_t parts, std::int64_t stateSize) {
        const auto count = static_cast<std::size_t>(parts);
        if (states.size() < 2 * count * static_cast<std::size_t>(stateSize)) states.resize(2 * count * static_cast<std::size_t>(stateSize));
        if (cutFirstState.size() < count) cutFirstState.resize(count);
        cutStates.reserve(2 * count);
        cutRows.reserve(count);
        if (remainingCapacity < parts) {
            cutRemaining.reset(new std::atomic<std::int64_t>[count]);
            remainingCapacity = parts;
        }
    }
};

// Decode rows this long stream enough bytes that the last range to finish sets the call's end.
constexpr std::int64_t longRowKeys = 1024;
constexpr std::int64_t smallestLongRange = 256;

// Where the keys laid end to end are cut into ranges, as `total + 1` boundaries into `bounds`.
// Equal ranges, a few per thread; but when single positions see long rows the ranges shrink
// toward the end (each a thread's share of what is left, down to a smallest one), so that the
// last ranges to finish are short and end soon after the rest. Each range starts its streams of
// keys and values cold, so that the fewer ranges this gives save time as well.
const std::vector<std::int64_t>& keyRanges(std::int64_t total, std::int64_t rows, std::int64_t queries, std::int64_t threads,
                                           std::vector<std::int64_t>& bounds) {
    bounds.clear();
    bounds.push_back(0);
    if (queries == 1 && total > longRowKeys * rows) {
        for (std::int64_t at = 0; at < total;) {
            at = std::min(total, at + std::max(smallestLongRange, (total - at) / threads));
            bounds.push_back(at);
        }
        return bounds;
    }
    const std::int64_t parts = std::clamp<std::int64_t>(total / minimumKeysPerPart, 1, rangesPerThread * threads);
    for (std::int64_t p = 1; p <= parts; ++p) bounds.push_back(total * p / parts);
    return bounds;
}

AttentionRoom& attentionRoom() {
    thread_local AttentionRoom room;
    return room;
}

}  // namespace

void mergeCutRowsWhereTheyFinish(bool allowed) { cutRowsMergedWhereTheyFinish.store(allowed, std::memory_order_relaxed); }

Array scaled_dot_product_attention(const Array& q, const Array& k, const Array& v, float scale, const AttentionMask& mask) {
    for (const Array* a : {&q, &k, &v}) {
        if (a->ndim() != 4 || !isFloating(a->dtype())) {
            throw ArrayError("scaled_dot_product_attention takes float [B, H, L, D] arrays, not " + shapeText(a->shape()) + ".");
        }
    }
    const std::int64_t batches = q.shape(0);
    const std::int64_t heads = q.shape(1);
    const std::int64_t queries = q.shape(2);
    const std::int64_t headSize = q.shape(3);
    const std::int64_t kvHeads = k.shape(1);
    const std::int64_t keys = k.shape(2);
    const std::int64_t valueSize = v.shape(3);
    if (k.shape(0) != batches || v.shape(0) != batches || v.shape(1) != kvHeads || v.shape(2) != keys ||
        k.shape(3) != headSize || kvHeads == 0 || heads % kvHeads != 0) {
        throw ArrayError("scaled_dot_product_attention: queries " + shapeText(q.shape()) + ", keys " + shapeText(k.shape()) +
                         " and values " + shapeText(v.shape()) + " do not fit together.");
    }
    if (headSize > kernels::fast::maxHeadSize || valueSize > kernels::fast::maxHeadSize) {
        throw ArrayError("scaled_dot_product_attention takes heads of at most " + std::to_string(kernels::fast::maxHeadSize) + " features.");
    }
    const Array qs = rowsReadable(q);
    // Keys and values of one dtype are read as they are stored; mixed ones both as float32.
    const bool inPlace = k.dtype() == v.dtype();
    const Array ks = cacheReadable(k, inPlace);
    const Array vs = cacheReadable(v, inPlace);
    const std::optional<KeyLists> lists = sparseKeyLists(mask, {batches, heads, queries, keys});
    const AdditiveMask additive = lists ? AdditiveMask{} : additiveMask(mask.array, {batches, heads, queries, keys});

    Array out = Array::empty({batches, heads, queries, valueSize}, Dtype::float32);
    if (out.size() == 0) return astype(out, q.dtype());
    auto* target = static_cast<float*>(out.mutable_data());
    const std::int64_t group = heads / kvHeads;
    // The query heads of a row share its keys: a mask that differs between heads gives each its own row.
    const std::int64_t chunk = lists && lists->heads > 1 ? 1 : std::min(group, kernels::fast::maxQueriesPerRow);
    const std::int64_t chunks = (group + chunk - 1) / chunk;
    const float* qData = qs.data<float>();
    const float* maskData = additive.values.valid() ? additive.values.data<float>() : nullptr;
    const std::array<std::int64_t, 4>& maskStrides = additive.strides;
    const CacheElement cache = *cacheElement(ks.dtype());

    // A row is one position's run of up to eight query heads on one key head: one pass over that
    // head's keys and values serves them all. Rows are ordered batch, key head, run, position.
    const std::int64_t rows = batches * kvHeads * chunks * queries;
    const auto rowHead = [&](std::int64_t r) {
        return ((r / (queries * chunks)) % kvHeads) * group + ((r / queries) % chunks) * chunk;
    };
    const auto rowList = [&](std::int64_t r) { return lists->list(r / (queries * chunks * kvHeads), rowHead(r), r % queries); };
    const auto visibleKeys = [&](std::int64_t r) {
        if (lists) return lists->count(rowList(r));
        const std::int64_t position = r % queries;
        return mask.causal ? std::clamp<std::int64_t>(position + (keys - queries) + 1, 0, keys) : keys;
    };
    const auto rowAt = [&](std::int64_t r) {
        const std::int64_t i = r % queries;
        const std::int64_t c = (r / queries) % chunks;
        const std::int64_t kvHead = (r / (queries * chunks)) % kvHeads;
        const std::int64_t b = r / (queries * chunks * kvHeads);
        const std::int64_t h = rowHead(r);
        AttentionRow row;
        row.query = qData + b * qs.strides()[0] + h * qs.strides()[1] + i * qs.strides()[2];
        row.queryCount = std::min(chunk, group - c * chunk);
        row.queryStride = qs.strides()[1];
        row.keys = elementAt(ks, b * ks.strides()[0] + kvHead * ks.strides()[1]);
        row.keyStride = ks.strides()[2];
        row.values = elementAt(vs, b * vs.strides()[0] + kvHead * vs.strides()[1]);
        row.valueStride = vs.strides()[2];
        row.cache = cache;
        row.mask = maskData ? maskData + b * maskStrides[0] + h * maskStrides[1] + i * maskStrides[2] : nullptr;
        row.maskStride = maskStrides[1];
        row.keyCount = keys;
        row.visible = visibleKeys(r);
        if (lists) row.keyIndices = lists->keys(rowList(r));
        row.headSize = headSize;
        row.valueSize = valueSize;
        row.scale = scale;
        row.out = target + ((b * heads + h) * queries + i) * valueSize;
        row.outStride = queries * valueSize;
        return row;
    };

    // Consecutive positions of one run, from row r on (positions after the first see one key more
    // each under a causal mask; a row seeing none is never the first).
    const auto tileAt = [&](std::int64_t r, std::int64_t positions) {
        kernels::fast::AttentionTile tile;
        tile.row = rowAt(r);
        tile.positions = positions;
        tile.positionQueryStride = qs.strides()[2];
        tile.positionMaskStride = maskStrides[2];
        tile.positionOutStride = valueSize;
        tile.visibleStep = mask.causal ? 1 : 0;
        return tile;
    };

    // A 16-bit result is written row by row by the thread that finishes the row, not in one pass
    // on the caller's thread afterwards.
    const bool narrow = q.dtype() == Dtype::bfloat16 || q.dtype() == Dtype::float16;
    Array narrowed = narrow ? Array::empty(out.shape(), q.dtype()) : Array();
    auto* narrowedBytes = narrow ? static_cast<std::uint16_t*>(narrowed.mutable_data()) : nullptr;
    const auto publish = [&](std::int64_t r) {
        if (!narrow) return;
        const AttentionRow row = rowAt(r);
        for (std::int64_t h = 0; h < row.queryCount; ++h) {
            const std::int64_t at = row.out + h * row.outStride - target;
            kernels::storeConverted<float>(q.dtype(), narrowedBytes + at, 1, valueSize, target + at);
        }
    };

    // The visible keys of all rows laid end to end are cut into equal ranges, a few per thread,
    // so that a decode step (few rows, many keys) keeps every thread busy: a range may end inside
    // a row, and the rows it cuts are attended in parts and merged afterwards. Threads claim
    // ranges as they finish the last, so one held up (the machine is shared) delays only its own.
    // The bookkeeping lives in per-thread room that a decode step reuses without allocating.
    AttentionRoom& room = attentionRoom();
    std::vector<std::int64_t>& rowStart = room.rowStart;
    rowStart.assign(static_cast<std::size_t>(rows) + 1, 0);
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t visible = visibleKeys(r);
        rowStart[static_cast<std::size_t>(r) + 1] = rowStart[static_cast<std::size_t>(r)] + visible;
        // A row that sees no key is all masked: zeros, written here as no range reaches it.
        if (visible == 0) {
            kernels::fast::finishAttention(rowAt(r), nullptr, 0);
            publish(r);
        }
    }
    const std::int64_t total = rowStart.back();
    const std::int64_t threads = ThreadPool::shared().threadCount();
    const std::vector<std::int64_t>& bounds = keyRanges(total, rows, queries, threads, room.bounds);
    const std::int64_t parts = static_cast<std::int64_t>(bounds.size()) - 1;
    const auto partBegin = [&](std::int64_t p) { return bounds[static_cast<std::size_t>(p)]; };
    const auto partOf = [&](std::int64_t unit) {
        return static_cast<std::int64_t>(std::upper_bound(bounds.begin(), bounds.end(), unit) - bounds.begin()) - 1;
    };
    const auto rowOf = [&](std::int64_t unit) {
        return static_cast<std::int64_t>(std::upper_bound(rowStart.begin(), rowStart.end(), unit) - rowStart.begin()) - 1;
    };
    // A range cuts at most its first and its last row: two running states per range, for the
    // first row in slot 0 and the last in slot 1.
    const std::int64_t stateSize = chunk * kernels::fast::attentionStateSize(valueSize);
    if (parts > 1) room.reserve(parts, stateSize);
    float* const states = room.states.data();
    const auto stateOf = [&](std::int64_t p, std::int64_t r) {
        return states + (2 * p + (r == rowOf(partBegin(p)) ? 0 : 1)) * stateSize;
    };
    // A cut row is merged by whichever range finishes its last part of the row, while the other
    // threads still attend theirs: its states in order, and how many parts have yet to finish.
    // Each cut row is known by the first range boundary inside it.
    const auto firstPartOf = [&](std::int64_t r) { return partOf(rowStart[static_cast<std::size_t>(r)]); };
    const auto lastPartOf = [&](std::int64_t r) { return partOf(rowStart[static_cast<std::size_t>(r) + 1] - 1); };
    std::vector<const float*>& cutStates = room.cutStates;
    std::vector<std::int64_t>& cutRows = room.cutRows;
    std::int64_t* const cutFirstState = room.cutFirstState.data();
    std::atomic<std::int64_t>* const cutRemaining = room.cutRemaining.get();
    cutStates.clear();
    cutRows.clear();
    const bool mergeOnWorkers = cutRowsMergedWhereTheyFinish.load(std::memory_order_relaxed);
    if (parts > 1) {
        for (std::int64_t p = 1; p < parts; ++p) {
            const std::int64_t r = rowOf(partBegin(p));
            if ((!cutRows.empty() && r == cutRows.back()) || rowStart[static_cast<std::size_t>(r)] == partBegin(p)) continue;
            cutRows.push_back(r);
            const std::int64_t first = firstPartOf(r), last = lastPartOf(r);
            cutFirstState[first + 1] = static_cast<std::int64_t>(cutStates.size());
            cutRemaining[first + 1].store(last - first + 1, std::memory_order_relaxed);
            for (std::int64_t part = first; part <= last; ++part) cutStates.push_back(stateOf(part, r));
        }
    }
    const auto finishCutRow = [&](std::int64_t r) {
        const auto id = static_cast<std::size_t>(firstPartOf(r) + 1);
        const std::int64_t count = lastPartOf(r) - firstPartOf(r) + 1;
        kernels::fast::finishAttention(rowAt(r), cutStates.data() + cutFirstState[id], count);
        publish(r);
    };
    // What the threads take: a range, or for single positions (a decode step, whose few rows each
    // one pass serves whole) each row's piece of a range, so that two rows of one range run on
    // two threads. Every piece is attended exactly as within its range.
    std::vector<AttentionPiece>& pieces = room.pieces;
    pieces.clear();
    for (std::int64_t p = 0; p < parts; ++p) {
        const std::int64_t end = partBegin(p + 1);
        if (queries > 1) {
            pieces.push_back({p, partBegin(p), end});
            continue;
        }
        for (std::int64_t unit = partBegin(p); unit < end;) {
            const std::int64_t pieceEnd = std::min(end, rowStart[static_cast<std::size_t>(rowOf(unit)) + 1]);
            pieces.push_back({p, unit, pieceEnd});
            unit = pieceEnd;
        }
    }
    ThreadPool::shared().parallelForChunks(static_cast<std::int64_t>(pieces.size()), 1, [&](std::int64_t firstPiece, std::int64_t lastPiece) {
        for (std::int64_t i = firstPiece; i < lastPiece; ++i) {
            const AttentionPiece& piece = pieces[static_cast<std::size_t>(i)];
            const std::int64_t p = piece.part;
            const std::int64_t end = piece.end;
            std::int64_t unit = piece.begin;
            for (std::int64_t r = rowOf(unit); unit < end; ++r) {
                const std::int64_t rowBegin = rowStart[static_cast<std::size_t>(r)];
                const std::int64_t rowEnd = rowStart[static_cast<std::size_t>(r) + 1];
                if (rowBegin == rowEnd) continue;
                const std::int64_t segmentEnd = std::min(rowEnd, end);
                if (unit == rowBegin && segmentEnd == rowEnd && lists) {
                    // Rows of listed keys each read their own keys: no tiles.
                    kernels::fast::attendRow(rowAt(r));
                    publish(r);
                    unit = rowEnd;
                    continue;
                }
                if (unit == rowBegin && segmentEnd == rowEnd) {
                    // Whole rows of the next positions of the same run go with it, so that one
                    // pass over the keys serves them all.
                    std::int64_t positions = 1;
                    const std::int64_t most = kernels::fast::positionsPerTile(std::min(chunk, group - (r / queries) % chunks * chunk));
                    while (positions < most && (r + positions) % queries != 0 &&
                           rowStart[static_cast<std::size_t>(r + positions) + 1] <= end) {
                        ++positions;
                    }
                    kernels::fast::attendTile(tileAt(r, positions));
                    for (std::int64_t position = 0; position < positions; ++position) publish(r + position);
                    r += positions - 1;
                    unit = rowStart[static_cast<std::size_t>(r) + 1];
                    continue;
                }
                kernels::fast::attendKeys(rowAt(r), unit - rowBegin, segmentEnd - rowBegin, stateOf(p, r));
                unit = segmentEnd;
                // The last part of the row to finish sees every other's state (release, then acquire).
                const auto id = static_cast<std::size_t>(firstPartOf(r) + 1);
                if (mergeOnWorkers && cutRemaining[id].fetch_sub(1, std::memory_order_acq_rel) == 1) finishCutRow(r);
            }
        }
    });
    if (!mergeOnWorkers) {
        for (const std::int64_t r : cutRows) finishCutRow(r);
    }
    return narrow ? narrowed : astype(out, q.dtype());
}

}  // namespace korvel::mx::fast
