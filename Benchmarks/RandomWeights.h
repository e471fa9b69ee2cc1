#pragma once

// Random weights for the benchmarks that write or build checkpoint-shaped networks: a small,
// seedable generator, bfloat16 arrays of uniform values, and packed 4-bit codes with bfloat16
// scales and biases that centre each group's values on zero, as a converted checkpoint's would be.
#include <cstdint>
#include <string>

#include "KORVELArray/Array.h"
#include "KORVELArray/Module.h"
#include "KORVELArray/Ops.h"

namespace korvel::benchmarks {

struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    float uniform(float low, float high) { return low + (high - low) * static_cast<float>(next() >> 40) / 16777216.0f; }
};

inline mx::Array bfloat16s(const mx::Shape& shape, Random& random, float low, float high) {
    mx::Array a = mx::Array::empty(shape, mx::bfloat16);
    auto* values = static_cast<std::uint16_t*>(a.mutable_data());
    for (std::int64_t i = 0; i < a.size(); ++i) values[i] = mx::floatToBfloat16(random.uniform(low, high));
    return a;
}

// Packed 4-bit codes [rows, columns / 8] with their scales and biases per group.
struct RandomPacked {
    mx::Array words;
    mx::Array scales;
    mx::Array biases;
};

inline RandomPacked randomPacked(std::int64_t rows, std::int64_t columns, std::int64_t groupSize, Random& random) {
    mx::Array words = mx::Array::empty({rows, columns / 8}, mx::uint32);
    auto* data = static_cast<std::uint64_t*>(words.mutable_data());
    for (std::int64_t i = 0; i < words.size() / 2; ++i) data[i] = random.next();
    mx::Array scales = bfloat16s({rows, columns / groupSize}, random, 0.002f, 0.004f);
    mx::Array biases = mx::astype(mx::multiply(mx::astype(scales, mx::float32), -7.5f), mx::bfloat16);
    return {words, scales, biases};
}

// The three tensors of a packed linear layer under `path`, as a checkpoint names them.
inline void addPacked(mx::ParameterMap& tensors, const std::string& path, std::int64_t rows, std::int64_t columns, std::int64_t groupSize,
                      Random& random) {
    RandomPacked packed = randomPacked(rows, columns, groupSize, random);
    tensors[path + ".weight"] = packed.words;
    tensors[path + ".biases"] = packed.biases;
    tensors[path + ".scales"] = packed.scales;
}

}  // namespace korvel::benchmarks
