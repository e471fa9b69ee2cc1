/*
 * Plain loops in double that read a checkpoint weight, multiply rows by it and RMS-normalise rows.
 * The weight comes back as one flat vector, output row after output row, which is the layout the
 * product indexes, so one result feeds the other directly. No state is kept between calls. A plain
 * weight of another width, or a product whose sizes disagree, throws std::logic_error.
 */
#include "ReferenceMath.h"

#include <cmath>
#include <stdexcept>

namespace korvel::models::test {

std::vector<double> referenceWeight(const mx::ParameterMap& tensors, const std::string& path, std::int64_t columns) {
    const mx::Array& packed = tensors.at(path + ".weight");
    const auto scalesFound = tensors.find(path + ".scales");
    if (scalesFound == tensors.end()) {
        if (packed.shape().back() != columns) throw std::logic_error(path + " has an unexpected width");
        return packed.toVector<double>();
    }
    const std::vector<std::uint32_t> words = packed.toVector<std::uint32_t>();
    const std::vector<double> scales = scalesFound->second.toVector<double>();
    const std::vector<double> biases = tensors.at(path + ".biases").toVector<double>();
    const std::int64_t wordsPerRow = packed.shape().back();
    const std::int64_t rows = static_cast<std::int64_t>(words.size()) / wordsPerRow;
    // The code width follows from the row: 128 words for 1024 columns give 128 · 32 / 1024 = 4
    // bits. `columns` must therefore be the unpacked width, since the group size rests on it too.
    const std::int64_t bits = wordsPerRow * 32 / columns;
    const std::int64_t groups = scalesFound->second.shape().back();
    const std::int64_t groupSize = columns / groups;
    std::vector<double> values(static_cast<std::size_t>(rows * columns));
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t i = 0; i < columns; ++i) {
            std::uint64_t code = 0;
            // Gathered bit by bit because a code may straddle two words: at 6 bits, code 5 takes
            // bits 30 to 35, two from word 0 and four from word 1.
            for (std::int64_t b = 0; b < bits; ++b) {
                const std::int64_t bit = i * bits + b;
                const std::uint32_t word = words[static_cast<std::size_t>(r * wordsPerRow + bit / 32)];
                code |= static_cast<std::uint64_t>((word >> (bit % 32)) & 1u) << b;
            }
            const auto group = static_cast<std::size_t>(r * groups + i / groupSize);
            values[static_cast<std::size_t>(r * columns + i)] = scales[group] * static_cast<double>(code) + biases[group];
        }
    }
    return values;
}

ReferenceRows referenceTimes(const ReferenceRows& x, const std::vector<double>& w, std::int64_t out) {
    ReferenceRows y;
    y.reserve(x.size());
    for (const auto& row : x) {
        const auto in = static_cast<std::int64_t>(row.size());
        if (static_cast<std::int64_t>(w.size()) != out * in) throw std::logic_error("a weight of the wrong size");
        std::vector<double> result(static_cast<std::size_t>(out), 0.0);
        for (std::int64_t o = 0; o < out; ++o) {
            double sum = 0;
            for (std::int64_t i = 0; i < in; ++i) sum += row[static_cast<std::size_t>(i)] * w[static_cast<std::size_t>(o * in + i)];
            result[static_cast<std::size_t>(o)] = sum;
        }
        y.push_back(std::move(result));
    }
    return y;
}

ReferenceRows referenceRMSNorm(const ReferenceRows& x, const std::vector<double>& weight, double eps) {
    ReferenceRows y = x;
    for (auto& row : y) {
        double squares = 0;
        for (const double v : row) squares += v * v;
        // With a positive eps under the root, a row of zeros gets a finite factor and stays zero.
        const double factor = 1.0 / std::sqrt(squares / static_cast<double>(row.size()) + eps);
        for (std::size_t j = 0; j < row.size(); ++j) row[j] *= factor * (weight.empty() ? 1.0 : weight[j]);
    }
    return y;
}

}  // namespace korvel::models::test
