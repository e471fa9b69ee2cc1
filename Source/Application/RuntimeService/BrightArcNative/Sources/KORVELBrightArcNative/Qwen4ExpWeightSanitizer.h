#pragma once

// Pure operations on checkpoint tensor names and weights. The text loaders pass every weight-map
// key through `normalize` and skip what it drops; the other operations are for tools that check
// or repair a checkpoint.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "KORVELArray/Array.h"
#include "KORVELPlatform/Error.h"

namespace korvel::brightarc {

// An index that lacks a tensor the network cannot exist without.
class Qwen4ExpWeightSanitizerError final : public Error {
public:
    enum class Case { missingRequiredKey };

    explicit Qwen4ExpWeightSanitizerError(std::string key) : key_(std::move(key)) {}
    std::string description() const override;
    Case kind() const { return Case::missingRequiredKey; }
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

class Qwen4ExpWeightSanitizer final {
public:
    Qwen4ExpWeightSanitizer() = delete;

    // The engine's name for a stored tensor name, or nothing when the tensor is dropped (rotary
    // tables and empty names). Leading "model." goes, "language_model." gains its "model.", and
    // n-gram shard numbers become path components (".ngram_embedding.shards.7.").
    static std::optional<std::string> normalize(std::string_view name);

    // Whether the name is the weight of a zero-centred norm.
    static bool isShiftedZeroCenteredNormKey(std::string_view name);

    // When the first "hc_norm.weight" (in name order) averages above 0.5, the checkpoint stores
    // its zero-centred norm weights shifted by +1: every such weight gets 1 taken off (in its own
    // dtype), `applied` true. Otherwise the map comes back unchanged, `applied` false.
    struct Correction {
        std::map<std::string, mx::Array> weights;
        bool applied = false;
    };
    static Correction correctShiftedZeroCenteredNormWeights(const std::map<std::string, mx::Array>& weights);

    // Throws Qwen4ExpWeightSanitizerError for the first requirement the names do not meet: the
    // embedding table, a linear attention input projection, the final stream mixer and the n-gram
    // shards, in that order.
    template <class Names>
    static void validateIndexKeys(const Names& names) {
        RequiredKeys found;
        for (const auto& name : names) found.note(std::string_view(name));
        found.requireAll();
    }

private:
    struct RequiredKeys {
        bool embedding = false;
        bool linearAttention = false;
        bool mixer = false;
        bool ngramShards = false;
        void note(std::string_view name);
        void requireAll() const;
    };
};

}  // namespace korvel::brightarc
