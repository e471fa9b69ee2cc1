/*
 * Makes random inputs for the gated delta rule and computes its result with plain loops in double,
 * as a reference for faster forms. The inputs come from the caller's generator, so a seed fixes
 * them. The loops walk batch, position and value head, carrying one state matrix per batch entry
 * and head from each position to the next. They record the output and a copy of the state at each
 * position, and the final state at the end.
 */
#include "KORVELModelFixtures/GatedDeltaReference.h"

#include <algorithm>
#include <cmath>

#include "KORVELArray/Ops.h"

namespace korvel::models::fixtures {

namespace {

// Values are drawn in float32 and converted last, so one seed gives the same numbers for each
// dtype, apart from rounding.
mx::Array uniform(const mx::Shape& shape, std::mt19937& generator, float scale, mx::Dtype dtype = mx::Dtype::float32) {
    std::uniform_real_distribution<float> distribution(-scale, scale);
    std::vector<float> values(static_cast<std::size_t>(mx::elementCount(shape)));
    for (float& value : values) value = distribution(generator);
    return mx::astype(mx::Array(values, shape), dtype);
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

}  // namespace

mx::Array normalisedHeads(const mx::Shape& shape, std::mt19937& generator, float scale, mx::Dtype dtype) {
    const mx::Array raw = uniform(shape, generator, 1.0f);
    // The summed axis is kept with size 1, so the division spreads over the vector. Converting
    // after the scaling means that in a narrow dtype the lengths are only close to `scale`.
    const mx::Array length = mx::sqrt(mx::sum(mx::square(raw), -1, true));
    return mx::astype(mx::multiply(mx::divide(raw, length), scale), dtype);
}

GatedDeltaInputs makeGatedDeltaInputs(std::int64_t batch, std::int64_t positions, std::int64_t keyHeads, std::int64_t valueHeads,
                                      std::int64_t keyDim, std::int64_t valueDim, mx::Dtype dtype, bool withState, bool withMask,
                                      std::mt19937& generator) {
    GatedDeltaInputs in;
    // The order of the draws is part of the result: moving a line changes all inputs after it for
    // a given seed. The optional state is drawn last and the mask draws nothing, so asking for
    // either leaves the other inputs as they were.
    in.q = normalisedHeads({batch, positions, keyHeads, keyDim}, generator, 1.0f / std::sqrt(static_cast<float>(keyDim)), dtype);
    in.k = normalisedHeads({batch, positions, keyHeads, keyDim}, generator, 1.0f, dtype);
    in.v = uniform({batch, positions, valueHeads, valueDim}, generator, 1.0f, dtype);
    in.a = uniform({batch, positions, valueHeads}, generator, 2.0f, dtype);
    in.b = uniform({batch, positions, valueHeads}, generator, 2.0f, dtype);
    in.aLog = uniform({valueHeads}, generator, 1.0f);
    in.dtBias = uniform({valueHeads}, generator, 1.0f);
    if (withState) in.state = uniform({batch, valueHeads, valueDim, keyDim}, generator, 0.5f);
    if (withMask) {
        std::vector<bool> keep(static_cast<std::size_t>(batch * positions));
        // Drops i = 1, 6, 11 and so on: 1 * 7 + 3 = 10 is divisible by 5. The index runs on across
        // the batch, so with 4 positions the first row loses position 1 and the second row
        // position 2.
        for (std::size_t i = 0; i < keep.size(); ++i) keep[i] = (i * 7 + 3) % 5 != 0;
        in.mask = mx::Array(keep, mx::Shape{batch, positions});
    }
    return in;
}

GatedDeltaExpected gatedDeltaDoubleLoop(const GatedDeltaInputs& in) {
    const std::int64_t B = in.q.shape(0), T = in.q.shape(1), Hk = in.q.shape(2), Dk = in.q.shape(3);
    const std::int64_t Hv = in.v.shape(2), Dv = in.v.shape(3);
    const auto q = in.q.toVector<double>(), k = in.k.toVector<double>(), v = in.v.toVector<double>();
    const auto a = in.a.toVector<double>(), b = in.b.toVector<double>();
    const auto aLog = in.aLog.toVector<double>(), dtBias = in.dtBias.toVector<double>();
    // A missing state counts as zeros and a missing mask, below, as keeping all positions. The
    // state is a copy, so the inputs stay unchanged.
    std::vector<double> state = in.state.valid() ? in.state.toVector<double>() : std::vector<double>(B * Hv * Dv * Dk, 0.0);
    const auto keep = in.mask.valid() ? in.mask.toVector<bool>() : std::vector<bool>(B * T, true);
    GatedDeltaExpected out{std::vector<double>(B * T * Hv * Dv), std::vector<double>(B * T * Hv * Dv * Dk), {}};
    for (std::int64_t bi = 0; bi < B; ++bi) {
        for (std::int64_t t = 0; t < T; ++t) {
            for (std::int64_t h = 0; h < Hv; ++h) {
                // Neighbouring value heads share a key head: with Hk = 2 and Hv = 4, heads 0 and 1
                // use key head 0, heads 2 and 3 use key head 1. Hv has to be a multiple of Hk, or
                // the index can run past the last key head.
                const std::int64_t kh = h / (Hv / Hk);
                const double* qv = &q[((bi * T + t) * Hk + kh) * Dk];
                const double* kv = &k[((bi * T + t) * Hk + kh) * Dk];
                const std::int64_t gate = (bi * T + t) * Hv + h;
                // The decay of the old state. The log1p term is positive, so g lies between 0 and
                // 1: with aLog = 0 and a + dtBias = 0 it is exp(-ln 2) = 0.5.
                const double g = std::exp(-std::exp(aLog[h]) * std::log1p(std::exp(a[gate] + dtBias[h])));
                // sigmoid(b) is taken in b's own dtype before it widens to float32.
                const double beta = in.b.dtype() == mx::Dtype::bfloat16
                                        ? mx::bfloat16ToFloat(mx::floatToBfloat16(static_cast<float>(sigmoid(b[gate]))))
                                        : sigmoid(b[gate]);
                // Points into the running state, so what is written here is what the next position
                // starts from.
                double* s = &state[(bi * Hv + h) * Dv * Dk];
                for (std::int64_t i = 0; i < Dv; ++i) {
                    double predicted = 0;
                    // The whole row has to be summed before the loop below changes any of it,
                    // since the correction depends on the old state.
                    for (std::int64_t j = 0; j < Dk; ++j) predicted += g * s[i * Dk + j] * kv[j];
                    const double delta = (v[gate * Dv + i] - predicted) * beta;
                    double y = 0;
                    for (std::int64_t j = 0; j < Dk; ++j) {
                        // For Dk = 1 with s = 2, g = 0.5, k = 1, v = 3 and beta = 0.5: the
                        // prediction is 1, delta is (3 - 1) * 0.5 = 1, and the new state is 1 + 1
                        // = 2.
                        const double updated = g * s[i * Dk + j] + kv[j] * delta;
                        y += updated * qv[j];
                        // A masked position still gives an output from its updated value, but
                        // leaves the state as it was, without even the decay.
                        if (keep[bi * T + t]) s[i * Dk + j] = updated;
                    }
                    out.y[gate * Dv + i] = y;
                }
                // Taken at masked positions too, where it repeats the state before them.
                std::copy(s, s + Dv * Dk, &out.states[gate * Dv * Dk]);
            }
        }
    }
    out.last = state;
    return out;
}

}  // namespace korvel::models::fixtures
