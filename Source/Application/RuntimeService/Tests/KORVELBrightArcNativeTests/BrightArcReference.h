#pragma once

// The BrightArc network's layers in double, written from their definitions for tests to hold the
// modules to: each takes the checkpoint-named weights of one module (plain, or packed affine and
// unpacked here by hand) and runs a fresh sequence from empty state. Where a discrete choice is
// made (experts, attention blocks), the reference asserts that the choice wins by at least 1e-4
// of the largest score, so rounding in the modules cannot flip it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KORVELArray/Module.h"
#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"
#include "KORVELBrightArcNative/Qwen4ExpQuantizationSpec.h"

namespace korvel::brightarc::reference {

using Vector = std::vector<double>;
using Rows = std::vector<Vector>;  // one vector per position

// The weights of a layer with the packing they were written in: the layer's packing, the experts'
// packing (else the layer's), and 8-bit g64 for the router and the shared gate.
struct Weights {
    const mx::ParameterMap& map;
    std::optional<Qwen4ExpQuantizationSpec> layer;
    std::optional<Qwen4ExpQuantizationSpec> experts;
    std::string prefix;  // before every key, e.g. "" or "language_model.model.layers.3."

    // W [rows, columns] of the linear layer at `path`; for an expert stack, expert `expert`.
    struct Matrix {
        Vector values;
        std::int64_t rows = 0;
        std::int64_t columns = 0;
        Vector operator*(const Vector& x) const;
    };
    Matrix matrix(const std::string& path, std::int64_t expert = -1) const;
    Vector vector(const std::string& key) const;
    bool has(const std::string& key) const { return map.count(prefix + key) != 0; }
};

// x · 1/√(mean(x²) + eps) · (1 + weight), per group of `group` channels.
Vector rmsNorm(const Vector& x, const Vector& weight, std::int64_t group, double eps);

struct HyperConnection {
    Vector mixed;      // [H]
    Vector injection;  // [S]
};
// Without a "block_inject_weight" (the final mixer) the injection stays empty.
HyperConnection hyperConnection(const Vector& streams, const Weights& w, const std::string& path, const Qwen4ExpTextConfiguration& text,
                                double eps);

// The gated delta-net over a sequence of block inputs, from zero state.
Rows gatedDeltaNet(const Rows& x, const Weights& w, const std::string& path, const Qwen4ExpTextConfiguration& text, double eps);

// The sparse attention over a sequence at text positions 0 … T − 1 with the indexer's budget and
// compress ratio; `sawSparse` (when given) is set when some query saw only chosen blocks.
Rows sparseAttention(const Rows& x, const Weights& w, const std::string& path, const Qwen4ExpTextConfiguration& text, double eps,
                     std::int64_t budget, std::int64_t ratio, bool normalise = true, bool* sawSparse = nullptr);

// The per-layer embedding branch over a sequence, given each position's n-gram table rows
// [T][heads] and the table's shard sizes.
Rows perLayerEmbedding(const Rows& streams, const std::vector<std::vector<std::int64_t>>& ids, const std::vector<std::int64_t>& shardSizes,
                       const Weights& w, const std::string& path, const Qwen4ExpTextConfiguration& text);

// The mixture of experts on one token (top-k normalised).
Vector mixtureOfExperts(const Vector& x, const Weights& w, const std::string& path, const Qwen4ExpTextConfiguration& text, std::int64_t topK);

// A decoder layer over a sequence of streams [T][S·H]; `ids` and `shardSizes` only for a layer
// with a per-layer embedding.
Rows decoderLayer(const Rows& streams, const Weights& w, const Qwen4ExpTextConfiguration& text, std::int64_t layerIndex, double eps,
                  const std::vector<std::vector<std::int64_t>>& ids = {}, const std::vector<std::int64_t>& shardSizes = {},
                  bool* sawSparse = nullptr);

// The n-gram table rows [B·L·heads] of `tokens` [B][L] from end-of-sequence history: the token
// i places back within its segment (after the last `eos` before the position), hashed by XOR of
// wrapping products with `multipliers`, floored into each head's prime range in `primes`.
std::vector<std::int64_t> ngramIDs(const std::vector<std::vector<std::int64_t>>& tokens, std::int64_t eos, std::int64_t headsPerNgram,
                                   const std::vector<std::uint64_t>& multipliers, const std::vector<std::int64_t>& primes);

// Rows of an array [T, D] (or [1, T, D]) and back.
Rows rowsOf(const mx::Array& x);
Vector flatten(const Rows& rows);

}  // namespace korvel::brightarc::reference
