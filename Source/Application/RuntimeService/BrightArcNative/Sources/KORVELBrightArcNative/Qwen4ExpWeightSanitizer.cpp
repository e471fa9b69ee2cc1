/*
 * Rewrites stored tensor names into one scheme, undoes a +1 shift in certain norm weights, and
 * checks that an index names what the network needs. The three jobs share no state, but the key
 * check looks for names in the form `normalize` returns, so raw names can fail it. The shift
 * correction works on a copy of the map and leaves the caller's map as it was.
 */
#include "KORVELBrightArcNative/Qwen4ExpWeightSanitizer.h"

#include <algorithm>
#include <array>

#include "KORVELArray/Ops.h"

namespace korvel::brightarc {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
// The size test must come first: without it the subtraction would wrap for a short text and
// `substr` would throw.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement is never scanned again and the
    // loop ends even if `to` contains `from`.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

constexpr std::array<std::string_view, 10> zeroCenteredNormSuffixes{
    "hc_norm.weight",        "q_norm.weight",          "k_norm.weight",     "q_layernorm.weight",
    "k_layernorm.weight",    "norm_key.weight",        "norm_query.weight", "norm_conv.weight",
    "pre_fc_norm_embedding.weight", "pre_fc_norm_hidden.weight",
};

constexpr std::string_view embeddingKey = "language_model.model.embed_tokens.weight";

}  // namespace

// The key shown is a full tensor name for the embedding table and only a name fragment for the
// other requirements.
std::string Qwen4ExpWeightSanitizerError::description() const {
    return "Index Bright-Arc incomplet : clé requise absente (" + key_ + ").";
}

std::optional<std::string> Qwen4ExpWeightSanitizer::normalize(std::string_view stored) {
    std::string name(stored);
    // This must run before the next test, which looks at the start of the name:
    // "model.language_model.norm.weight" becomes "language_model.norm.weight", then
    // "language_model.model.norm.weight". A name already in the final form passes through
    // unchanged.
    if (startsWith(name, "model.")) name.erase(0, 6);
    if (startsWith(name, "language_model.") && !startsWith(name, "language_model.model.")) {
        name.insert(std::string_view("language_model.").size(), "model.");
    }
    replaceAll(name, ".ngram_embedding.shard_", ".ngram_embedding.shards_");
    constexpr std::string_view numbered = ".ngram_embedding.shards_";
    if (const std::size_t at = name.find(numbered); at != std::string::npos) {
        const std::size_t digits = at + numbered.size();
        std::size_t end = digits;
        while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
        // Only digits followed directly by a dot become a path component: "shard_7.weight" is
        // first "shards_7.weight", then "shards.7.weight", while "shards_7b.weight" keeps its
        // underscore.
        if (end < name.size() && name[end] == '.') name.replace(at, numbered.size(), ".ngram_embedding.shards.");
    }
    // Tested on the rewritten name, so a stored "model." has become empty by now and is dropped.
    if (name.empty() || name.find("rotary_emb") != std::string::npos || endsWith(name, ".rope.freqs")) return std::nullopt;
    return name;
}

bool Qwen4ExpWeightSanitizer::isShiftedZeroCenteredNormKey(std::string_view name) {
    return std::any_of(zeroCenteredNormSuffixes.begin(), zeroCenteredNormSuffixes.end(),
                       [&](std::string_view suffix) { return endsWith(name, suffix); });
}

Qwen4ExpWeightSanitizer::Correction Qwen4ExpWeightSanitizer::correctShiftedZeroCenteredNormWeights(
    const std::map<std::string, mx::Array>& weights) {
    // The map is in ascending name order, so the first match is the probe.
    const auto probe = std::find_if(weights.begin(), weights.end(), [](const auto& entry) { return endsWith(entry.first, "hc_norm.weight"); });
    if (probe == weights.end()) return {weights, false};
    const double average = mx::mean(mx::astype(probe->second, mx::Dtype::float32)).item<double>();
    // One probe decides for all the listed norms. An average of 1.02 triggers the correction and
    // 0.02 does not; the negated test also sends NaN down the unchanged path.
    if (!(average > 0.5)) return {weights, false};
    const mx::Array one = mx::astype(mx::Array(1.0f), probe->second.dtype());
    Correction corrected{weights, true};
    for (auto& [name, array] : corrected.weights) {
        // `one` has the probe's dtype, which may differ from this array's, so the result is cast
        // back to keep each weight's stored type.
        if (isShiftedZeroCenteredNormKey(name)) array = mx::astype(mx::subtract(array, one), array.dtype());
    }
    return corrected;
}

// Flags are only ever raised, so the order of names and duplicates do not matter. The embedding
// must match in full; the others match anywhere in the name.
void Qwen4ExpWeightSanitizer::RequiredKeys::note(std::string_view name) {
    embedding = embedding || name == embeddingKey;
    linearAttention = linearAttention || name.find("linear_attn.in_proj_qkv") != std::string_view::npos;
    mixer = mixer || name.find("hyper_connection_mixer") != std::string_view::npos;
    ngramShards = ngramShards || name.find(".ngram_embedding.shards.") != std::string_view::npos;
}

// Reports only the first gap, so an empty index is reported as lacking the embedding table.
void Qwen4ExpWeightSanitizer::RequiredKeys::requireAll() const {
    if (!embedding) throw Qwen4ExpWeightSanitizerError(std::string(embeddingKey));
    if (!linearAttention) throw Qwen4ExpWeightSanitizerError("linear_attn.in_proj_qkv");
    if (!mixer) throw Qwen4ExpWeightSanitizerError("hyper_connection_mixer");
    if (!ngramShards) throw Qwen4ExpWeightSanitizerError("ngram_embedding.shards");
}

}  // namespace korvel::brightarc
