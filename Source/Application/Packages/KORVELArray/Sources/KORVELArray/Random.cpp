#include "KORVELArray/Random.h"

#include <cmath>
#include <limits>

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Movement.h"
#include "KORVELArray/ThreadPool.h"

namespace korvel::mx::random {

namespace {

// SplitMix64's finaliser: a bijective mix, so distinct counters never collide.
std::uint64_t mix(std::uint64_t value) {
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

// Gumbel noise −log(−log u) for u uniform in (0, 1), from 53 bits of the counter's hash.
double gumbel(std::uint64_t seed, std::uint64_t counter) {
    const std::uint64_t bits = mix(mix(seed) ^ counter) >> 11;
    const double u = (static_cast<double>(bits) + 0.5) * 0x1.0p-53;
    return -std::log(-std::log(u));
}

}  // namespace

Array categorical(const Array& logits, std::uint64_t seed, int axis, std::int64_t num_samples) {
    if (!isFloating(logits.dtype()) || logits.ndim() == 0) {
        throw ArrayError("categorical takes float logits with at least one axis, not " + shapeText(logits.shape()) + ".");
    }
    if (num_samples < 0) throw ArrayError("categorical cannot draw a negative number of samples.");
    const int normalized = normalizeAxis(axis, logits.ndim());
    const Array rows = contiguous(astype(moveaxis(logits, normalized, -1), Dtype::float64));
    const std::int64_t classes = rows.shape(-1);
    if (classes == 0) throw ArrayError("categorical needs at least one class.");
    Shape shape = rows.shape();
    shape.pop_back();
    const std::int64_t rowCount = elementCount(shape);
    const std::int64_t draws = num_samples > 0 ? num_samples : 1;
    if (num_samples > 0) shape.push_back(num_samples);
    Array out = Array::empty(shape, Dtype::uint32);
    auto* target = static_cast<std::uint32_t*>(out.mutable_data());
    const double* values = rows.data<double>();
    ThreadPool::shared().parallelFor(rowCount * draws, 16, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t draw = begin; draw < end; ++draw) {
            const double* row = values + (draw / draws) * classes;
            std::int64_t best = 0;
            double bestScore = -std::numeric_limits<double>::infinity();
            for (std::int64_t c = 0; c < classes; ++c) {
                if (row[c] == -std::numeric_limits<double>::infinity()) continue;
                const double score = row[c] + gumbel(seed, static_cast<std::uint64_t>(draw * classes + c));
                if (score > bestScore) {
                    bestScore = score;
                    best = c;
                }
            }
            target[draw] = static_cast<std::uint32_t>(best);
        }
    });
    return out;
}

}  // namespace korvel::mx::random
