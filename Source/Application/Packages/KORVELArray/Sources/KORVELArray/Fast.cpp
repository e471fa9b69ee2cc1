#include "KORVELArray/Fast.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Creation.h"
#include "KORVELArray/Elementwise.h"
#include "KORVELArray/Kernels/FastKernels.h"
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

// Applies row(in, out) to each row of `d` features of x in float32, rows split across the pool,
// and answers the rows in x's dtype.
template <class Row>
Array normalizedRows(const Array& x, std::int64_t d, Row&& row) {
    const Array in = contiguous(astype(x, Dtype::float32));
    Array out = Array::empty(x.shape(), Dtype::float32);
    const float* source = in.data<float>();
    auto* target = static_cast<float*>(out.mutable_data());
    const std::int64_t rows = d == 0 ? 0 : x.size() / d;
    ThreadPool::shared().parallelFor(rows, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(1, d)),
                                     [&](std::int64_t begin, std::int64_t end) {
                                         for (std::int64_t r = begin; r < end; ++r) row(source + r * d, target + r * d);
                                     });
    return astype(out, x.dtype());
}

}  // namespace

Array rms_norm(const Array& x, const Array& weight, float eps) {
    requireFloat(x, "rms_norm");
    const std::int64_t d = x.shape(-1);
    const Array w = featureVector(weight, d, "rms_norm");
    return normalizedRows(x, d, [&](const float* in, float* out) { kernels::fast::rmsNormRow(in, pointer(w), out, d, eps); });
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

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, std::int64_t offset,
           const Array& freqs) {
    requireFloat(x, "rope");
    if (x.ndim() < 2) throw ArrayError("rope needs [..., L, D], not " + shapeText(x.shape()) + ".");
    const std::int64_t d = x.shape(-1);
    if (dims <= 0 || dims % 2 != 0 || dims > d) {
        throw ArrayError("rope: " + std::to_string(dims) + " rotated features must be even, positive and at most " + std::to_string(d) + ".");
    }
    if (base.has_value() == freqs.valid()) throw ArrayError("rope takes either a base or frequencies, exactly one.");
    const std::int64_t pairs = dims / 2;
    // Angles per unit of position, with the scale folded in.
    std::vector<float> frequencies(static_cast<std::size_t>(pairs));
    if (freqs.valid()) {
        const Array given = featureVector(freqs, pairs, "rope");
        for (std::int64_t i = 0; i < pairs; ++i) frequencies[static_cast<std::size_t>(i)] = scale / given.data<float>()[i];
    } else {
        for (std::int64_t i = 0; i < pairs; ++i) {
            const double exponent = -2.0 * static_cast<double>(i) / dims;
            frequencies[static_cast<std::size_t>(i)] = static_cast<float>(scale * std::pow(static_cast<double>(*base), exponent));
        }
    }
    const std::int64_t length = x.shape(-2);
    // Cosines and sines per position, shared by every head and batch.
    Array table = Array::empty({length, 2 * pairs}, Dtype::float32);
    auto* angles = static_cast<float*>(table.mutable_data());
    ThreadPool::shared().parallelFor(length, 64, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t l = begin; l < end; ++l) {
            const auto position = static_cast<float>(offset + l);
            for (std::int64_t i = 0; i < pairs; ++i) {
                const float theta = position * frequencies[static_cast<std::size_t>(i)];
                angles[l * 2 * pairs + i] = std::cos(theta);
                angles[l * 2 * pairs + pairs + i] = std::sin(theta);
            }
        }
    });
    const Array in = contiguous(astype(x, Dtype::float32));
    Array out = Array::empty(x.shape(), Dtype::float32);
    const float* source = in.data<float>();
    auto* target = static_cast<float*>(out.mutable_data());
    const std::int64_t rows = d == 0 ? 0 : x.size() / d;
    ThreadPool::shared().parallelFor(rows, std::max<std::int64_t>(1, 8192 / d), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r) {
            const float* cosines = angles + (r % length) * 2 * pairs;
            kernels::fast::ropeRow(source + r * d, target + r * d, d, pairs, cosines, cosines + pairs, traditional);
        }
    });
    return astype(out, x.dtype());
}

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
    const Array ks = rowsReadable(k);
    const Array vs = rowsReadable(v);

    // The mask keeps its own shape (a [Lq, Lk] mask is not widened to every head); axes of
    // length 1 are read with stride 0.
    Array additive;
    std::array<std::int64_t, 4> maskStrides{};
    if (mask.array.valid()) {
        if (mask.array.ndim() > 4) throw ArrayError("An attention mask has at most four axes.");
        Shape shape(static_cast<std::size_t>(4 - mask.array.ndim()), 1);
        shape.insert(shape.end(), mask.array.shape().begin(), mask.array.shape().end());
        const Shape target{batches, heads, queries, keys};
        for (std::size_t axis = 0; axis < 4; ++axis) {
            if (shape[axis] != 1 && shape[axis] != target[axis]) {
                throw ArrayError("The attention mask " + shapeText(mask.array.shape()) + " does not broadcast to " + shapeText(target) + ".");
            }
        }
        Array values = reshape(mask.array, shape);
        if (values.dtype() == Dtype::bool_) {
            values = where(values, 0.0f, -std::numeric_limits<float>::infinity());
        }
        additive = contiguous(astype(values, Dtype::float32));
        const Strides strides = contiguousStrides(shape);
        for (std::size_t axis = 0; axis < 4; ++axis) maskStrides[axis] = shape[axis] == 1 ? 0 : strides[axis];
        if (keys > 1 && shape[3] == 1) throw ArrayError("An attention mask needs one entry per key.");
    }

    Array out = Array::empty({batches, heads, queries, valueSize}, Dtype::float32);
    auto* target = static_cast<float*>(out.mutable_data());
    const std::int64_t group = heads / kvHeads;
    const float* qData = qs.data<float>();
    const float* kData = ks.data<float>();
    const float* vData = vs.data<float>();
    const float* maskData = additive.valid() ? additive.data<float>() : nullptr;
    // One task per position and key head and run of its query heads, so that the query heads of a
    // run read their keys and values once. Runs are as long as possible (up to eight heads) while
    // there are still at least as many tasks as threads: a decode step has few positions.
    const std::int64_t positions = batches * kvHeads * queries;
    const std::int64_t threads = ThreadPool::shared().threadCount();
    const std::int64_t chunk = std::clamp<std::int64_t>(group * positions / std::max<std::int64_t>(threads, 1), 1,
                                                        std::min(group, kernels::fast::maxQueriesPerRow));
    const std::int64_t chunks = (group + chunk - 1) / chunk;
    const std::int64_t tasks = batches * kvHeads * chunks * queries;
    ThreadPool::shared().parallelFor(tasks, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t t = begin; t < end; ++t) {
            const std::int64_t i = t % queries;
            const std::int64_t c = (t / queries) % chunks;
            const std::int64_t kvHead = (t / (queries * chunks)) % kvHeads;
            const std::int64_t b = t / (queries * chunks * kvHeads);
            const std::int64_t h = kvHead * group + c * chunk;
            kernels::fast::AttentionRow row;
            row.query = qData + b * qs.strides()[0] + h * qs.strides()[1] + i * qs.strides()[2];
            row.queryCount = std::min(chunk, group - c * chunk);
            row.queryStride = qs.strides()[1];
            row.keys = kData + b * ks.strides()[0] + kvHead * ks.strides()[1];
            row.keyStride = ks.strides()[2];
            row.values = vData + b * vs.strides()[0] + kvHead * vs.strides()[1];
            row.valueStride = vs.strides()[2];
            row.mask = maskData ? maskData + b * maskStrides[0] + h * maskStrides[1] + i * maskStrides[2] : nullptr;
            row.maskStride = maskStrides[1];
            row.keyCount = keys;
            row.visible = mask.causal ? i + (keys - queries) + 1 : keys;
            row.headSize = headSize;
            row.valueSize = valueSize;
            row.scale = scale;
            row.out = target + ((b * heads + h) * queries + i) * valueSize;
            row.outStride = queries * valueSize;
            kernels::fast::attendRow(row);
        }
    });
    return astype(out, q.dtype());
}

}  // namespace korvel::mx::fast
