// The three routes from a model's config.json to its request memory profile: BrightArc (one pinned
// checkpoint, fixed figures), Nemotron-H (52-layer hybrid) and the generic transformer layout.

#include <charconv>
#include <cmath>
#include <vector>

#include "KORVELCore/Admission/LocalRequestMemoryProfile.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel {

namespace {

namespace Routes = LocalRequestMemoryProfileRoutes;

// Shared by all three routes and by the sliding-window allowance. The recurrent-state bytes
// further down use their own literal 4, so a change here does not reach them.
constexpr std::int64_t bytesPerElement = 4;
// The method texts below also state the 256-token block and four-byte figures in words, so they
// have to change together with these constants.
constexpr std::int64_t allocationStep = 256;

// Ends in a space because the generic route appends one of the two notes that follow.
constexpr std::string_view genericMethod =
    "Calculated from the immutable model configuration and pinned MLX cache allocation behavior. Batch size is one; "
    "key/value cache storage is rounded to 256-token blocks and conservatively bounded at four bytes per element. ";
constexpr std::string_view slidingNote =
    "Full-attention KV storage grows with tokens; rotating sliding-attention KV storage is bounded by the configured "
    "sliding window.";
constexpr std::string_view hybridNote = "Hybrid fixed-state layers remain covered by the measured model-load envelope.";
constexpr std::string_view nemotronMethod =
    "Batch one; six attention KV caches rounded to 256-token blocks at four bytes per element; 23 FP32 recurrent "
    "states plus convolution history conservatively bounded at FP32. No MTP cache.";
constexpr std::string_view brightArcMethod =
    "Exact pinned Bright-Arc configuration; batch one. Twelve QSA KV, indexer-key and position histories retain all "
    "tokens, rounded to 256-token blocks at FP32 upper bounds. Thirty-six FP32 DeltaNet states and convolution "
    "histories plus PLE convolution/token history are reserved once. Sparse attention selection is not a cache cap. "
    "Vision features and transient workspace require separate admission.";

// Returns a pointer into the given object, valid only while that object lives unchanged. A key
// that is present with a JSON null still gives a non-null pointer, so presence and usable value
// are separate questions.
const JSON* member(const JSON& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(std::string(key));
    return found == object.end() ? nullptr : &*found;
}

// The type is tested before get_ref, which throws on a value of another type; a missing key simply
// compares as unequal.
bool stringEquals(const JSON& object, std::string_view key, std::string_view expected) {
    const JSON* value = member(object, key);
    return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// Generic reader: any JSON number truncated toward zero, and a boolean as 1 or 0.
std::optional<std::int64_t> positiveInteger(const JSON& object, std::string_view key) {
    const JSON* value = member(object, key);
    if (!value) return std::nullopt;
    std::int64_t result = 0;
    if (value->is_boolean()) {
        result = value->get<bool>() ? 1 : 0;
    } else if (value->is_number_integer() && !value->is_number_unsigned()) {
        result = value->get<std::int64_t>();
    } else if (value->is_number_unsigned()) {
        const auto unsignedValue = value->get<std::uint64_t>();
        // An unsigned value above INT64_MAX would turn negative in the cast, so it is refused
        // here.
        if (unsignedValue > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        result = static_cast<std::int64_t>(unsignedValue);
    } else if (value->is_number_float()) {
        const double truncated = std::trunc(value->get<double>());
        // The upper bound is exclusive because 2^63 is exact as a double but does not fit the
        // signed type. Writing the test as a negated range also refuses NaN, for which both
        // comparisons are false.
        if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)) return std::nullopt;
        result = static_cast<std::int64_t>(truncated);
    } else {
        return std::nullopt;
    }
    // Applied after truncation, so 0.9 becomes 0 and counts as absent, as do false and negative
    // numbers.
    if (result <= 0) return std::nullopt;
    return result;
}

// Strict reader: a number (never a boolean) whose value is a whole number in range; 48 and 48.0
// pass, 48.5 and "48" do not.
std::optional<std::int64_t> strictPositiveInteger(const JSON& object, std::string_view key) {
    const JSON* value = member(object, key);
    if (!value || value->is_boolean() || !value->is_number()) return std::nullopt;
    if (value->is_number_float()) {
        const double number = value->get<double>();
        // NaN fails here because it never equals itself. An infinity passes this test but is
        // stopped by the range check in positiveInteger.
        if (std::trunc(number) != number) return std::nullopt;
    }
    return positiveInteger(object, key);
}

// One entry that is not a string discards the whole list, so callers never count a partial one. An
// empty array gives an empty list, which differs from no list.
std::optional<std::vector<std::string>> stringArray(const JSON& object, std::string_view key) {
    const JSON* value = member(object, key);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> strings;
    strings.reserve(value->size());
    for (const auto& item : *value) {
        if (!item.is_string()) return std::nullopt;
        strings.push_back(item.get<std::string>());
    }
    return strings;
}

// Multiplies from left to right and gives up at the first overflow. The cache sizes below go
// through it so that a huge configured value refuses the profile instead of wrapping to a small
// reservation.
std::optional<std::uint64_t> product(std::initializer_list<std::uint64_t> factors) {
    std::uint64_t result = 1;
    for (const auto factor : factors) {
        const auto next = checkedMultiply(result, factor);
        if (!next) return std::nullopt;
        result = *next;
    }
    return result;
}

std::string evidence(std::string_view prefix, const std::string& modelID, const std::string& revision) {
    return std::string(prefix) + modelID + ":" + revision;
}

// Builds a profile in one of two ways. When the layer list names sliding layers and a window is
// set, those layers become a fixed allowance and only full layers grow per token; otherwise a
// single layer count, possibly thinned by an interval, grows per token.
std::optional<LocalRequestMemoryProfile> genericRoute(const JSON& text, const std::string& modelID,
                                                      const std::string& revision) {
    // This key lists block kinds that the generic route does not count, so its mere presence
    // refuses the configuration, whatever its value.
    if (member(text, "layers_block_type")) return std::nullopt;
    const auto layers = positiveInteger(text, "num_hidden_layers");
    const auto heads = positiveInteger(text, "num_attention_heads");
    const auto keyValueHeads = positiveInteger(text, "num_key_value_heads");
    const auto hidden = positiveInteger(text, "hidden_size");
    if (!layers || !heads || !keyValueHeads || !hidden) return std::nullopt;
    std::int64_t headDimension = 0;
    if (const auto declared = positiveInteger(text, "head_dim")) {
        headDimension = *declared;
    } else {
        // Without a declared head_dim the dimension must divide exactly: hidden size 4096 with 32
        // heads gives 128, while 4100 with 32 heads is refused rather than rounded down to a bound
        // that is too small.
        if (*hidden % *heads != 0) return std::nullopt;
        headDimension = *hidden / *heads;
    }

    LocalRequestMemoryProfile profile;
    profile.bytesPerElementUpperBound = bytesPerElement;
    profile.allocationStepTokens = allocationStep;
    profile.evidenceID = evidence(Routes::genericEvidencePrefix, modelID, revision);

    const auto layerTypes = stringArray(text, "layer_types");
    const auto window = positiveInteger(text, "sliding_window");
    // Dereferences layerTypes without a test, so it may be called only once the list is known to
    // exist; the condition below checks that first.
    const auto count = [&](std::string_view kind) {
        std::int64_t total = 0;
        for (const auto& type : *layerTypes) total += type == kind ? 1 : 0;
        return total;
    };
    // A list whose length differs from the layer count is ignored, not refused. That case, a list
    // without sliding layers and a missing window all continue to the interval path below.
    if (layerTypes && static_cast<std::int64_t>(layerTypes->size()) == *layers && count("sliding_attention") > 0 &&
        window) {
        const std::int64_t fullLayers = count("full_attention");
        const std::int64_t slidingLayers = count("sliding_attention");
        if (fullLayers < 1) return std::nullopt;
        // Full layers may have their own head count and dimension; each falls back separately to
        // the plain value when its key is absent or not positive.
        const auto globalHeads = positiveInteger(text, "num_global_key_value_heads").value_or(*keyValueHeads);
        const auto globalDimension = positiveInteger(text, "global_head_dim").value_or(headDimension);
        // Key and value share one dimension here, so a token takes twice the head dimension. As an
        // example, 30 sliding layers, 4 heads, dimension 128 and a window of 4096 give 30 × 4 ×
        // 256 × 4 × 4096 = 503316480 bytes.
        const auto bothDimensions = checkedMultiply(headDimension, std::int64_t{2});
        if (!bothDimensions) return std::nullopt;
        // Sliding layers keep exactly W tokens with the plain head count and dimension.
        const auto allowance = product({static_cast<std::uint64_t>(slidingLayers),
                                        static_cast<std::uint64_t>(*keyValueHeads),
                                        static_cast<std::uint64_t>(*bothDimensions), bytesPerElement,
                                        static_cast<std::uint64_t>(*window)});
        if (!allowance) return std::nullopt;
        // Only the full layers are counted here. The sliding layers are already paid for in the
        // fixed bytes, and counting them again would charge them for every token.
        profile.attentionLayerCount = fullLayers;
        profile.keyValueHeadCount = globalHeads;
        profile.keyHeadDimension = globalDimension;
        profile.valueHeadDimension = globalDimension;
        profile.fixedBytesUpperBound = *allowance;
        profile.calculationMethod = std::string(genericMethod) + std::string(slidingNote);
        return profile;
    }

    std::int64_t attentionLayers = *layers;
    // Integer division counts the full-attention layers: 48 layers with an interval of 4 give 12.
    // An interval larger than the layer count gives 0, which the next line refuses.
    if (const auto interval = positiveInteger(text, "full_attention_interval")) attentionLayers = *layers / *interval;
    if (attentionLayers < 1) return std::nullopt;
    profile.attentionLayerCount = attentionLayers;
    profile.keyValueHeadCount = *keyValueHeads;
    profile.keyHeadDimension = headDimension;
    profile.valueHeadDimension = headDimension;
    profile.calculationMethod = std::string(genericMethod) + std::string(hybridNote);
    return profile;
}

// Accepts only one exact block layout, then splits the memory in two: six attention caches that
// grow per token, and recurrent and convolution state sized once from the configuration as fixed
// bytes.
std::optional<LocalRequestMemoryProfile> nemotronRoute(const JSON& text, const std::string& modelID,
                                                       const std::string& revision) {
    constexpr std::int64_t layerCount = 52;
    constexpr std::uint64_t recurrentLayers = 23;
    constexpr std::uint64_t elementLimit = std::uint64_t{1} << 62;

    // An empty optional is unequal to any number, so a missing or malformed count is refused along
    // with a wrong one.
    if (strictPositiveInteger(text, "num_hidden_layers") != layerCount) return std::nullopt;
    const auto blockTypes = stringArray(text, "layers_block_type");
    if (!blockTypes || blockTypes->size() != layerCount) return std::nullopt;
    std::int64_t attention = 0, mamba = 0, moe = 0;
    for (const auto& type : *blockTypes) {
        attention += type == "attention";
        mamba += type == "mamba";
        moe += type == "moe";
    }
    // The three counts add up to 52, the list length checked above, so a block of an unknown kind
    // cannot go unnoticed. Their order in the list is not checked.
    if (attention != 6 || mamba != 23 || moe != 23) return std::nullopt;

    const auto heads = strictPositiveInteger(text, "num_attention_heads");
    const auto keyValueHeads = strictPositiveInteger(text, "num_key_value_heads");
    if (!heads || !keyValueHeads || *keyValueHeads > *heads || *heads % *keyValueHeads != 0) return std::nullopt;
    if (!strictPositiveInteger(text, "hidden_size")) return std::nullopt;
    const auto headDimension = strictPositiveInteger(text, "head_dim");
    const auto mambaHeads = strictPositiveInteger(text, "mamba_num_heads");
    const auto mambaHeadDimension = strictPositiveInteger(text, "mamba_head_dim");
    const auto stateSize = strictPositiveInteger(text, "ssm_state_size");
    const auto groups = strictPositiveInteger(text, "n_groups");
    const auto kernel = strictPositiveInteger(text, "conv_kernel");
    if (!headDimension || !mambaHeads || !mambaHeadDimension || !stateSize || !groups || !kernel) return std::nullopt;
    // A kernel of at least 2 keeps kernel - 1, the history length used below, at one or more.
    if (*mambaHeads % *groups != 0 || *kernel < 2) return std::nullopt;
    if (!stringEquals(text, "mamba_ssm_cache_dtype", "float32")) return std::nullopt;

    const auto u = [](std::int64_t value) { return static_cast<std::uint64_t>(value); };
    // With 64 heads of dimension 64, state size 128, 8 groups and a kernel of 4, inner is 4096 and
    // groupState 2048. Recurrent elements are 23 × 4096 × 128 = 12058624, convolution elements 23
    // × 3 × 6144 = 423936, and together they take 49930240 bytes.
    const auto inner = product({u(*mambaHeads), u(*mambaHeadDimension)});
    const auto groupState = product({2, u(*groups), u(*stateSize)});
    if (!inner || !groupState) return std::nullopt;
    const auto recurrentElements = product({recurrentLayers, *inner, u(*stateSize)});
    // Below 2^62 elements, four bytes each still fit 64 bits. The sum of the two byte totals can
    // overflow even so, which is why it is checked separately.
    if (!recurrentElements || *recurrentElements >= elementLimit) return std::nullopt;
    const auto channels = checkedAdd(*inner, *groupState);
    if (!channels) return std::nullopt;
    const auto convolutionElements = product({recurrentLayers, u(*kernel - 1), *channels});
    if (!convolutionElements || *convolutionElements >= elementLimit) return std::nullopt;
    const auto recurrentBytes = product({4, *recurrentElements});
    const auto convolutionBytes = product({4, *convolutionElements});
    if (!recurrentBytes || !convolutionBytes) return std::nullopt;
    const auto fixedBytes = checkedAdd(*recurrentBytes, *convolutionBytes);
    if (!fixedBytes) return std::nullopt;

    LocalRequestMemoryProfile profile;
    profile.attentionLayerCount = 6;
    profile.keyValueHeadCount = *keyValueHeads;
    profile.keyHeadDimension = *headDimension;
    profile.valueHeadDimension = *headDimension;
    profile.bytesPerElementUpperBound = bytesPerElement;
    profile.allocationStepTokens = allocationStep;
    profile.fixedBytesUpperBound = *fixedBytes;
    profile.evidenceID = evidence(Routes::nemotronEvidencePrefix, modelID, revision);
    profile.calculationMethod = std::string(nemotronMethod);
    // The fields are positive by now, but their product can still overflow. Computing both bounds
    // here refuses such a profile before a caller relies on it.
    if (!profile.bytesPerTokenUpperBound() || !profile.bytesPerAllocationBlockUpperBound()) return std::nullopt;
    return profile;
}

// Checks identity, raw bytes, model types, shape and layer pattern in turn, and any mismatch
// refuses. The resulting figures come from the pins; the configuration only has to agree with
// them.
std::optional<LocalRequestMemoryProfile> brightArcRoute(std::string_view bytes, const JSON& root, const JSON& text,
                                                        const std::string& modelID, const std::string& revision,
                                                        const BrightArcPinnedModel& pins) {
    if (modelID != pins.modelID || revision != pins.revision) return std::nullopt;
    // The hash covers the bytes as given, not the parsed JSON, so a change in whitespace or key
    // order alone is enough to refuse.
    if (SHA256::hex(bytes) != pins.configurationSHA256) return std::nullopt;
    // The two levels must carry different type names, so a configuration without a separate
    // text_config object fails here, because text is then root itself.
    if (!stringEquals(root, "model_type", "qwen4_exp") || !stringEquals(text, "model_type", "qwen4_exp_text")) {
        return std::nullopt;
    }
    const std::pair<std::string_view, std::int64_t> shape[] = {
        {"num_hidden_layers", pins.hiddenLayerCount},
        {"num_key_value_heads", pins.keyValueHeadCount},
        {"head_dim", pins.headDimension},
        {"indexer_head_dim", pins.indexerHeadDimension},
        {"indexer_kv_heads", pins.indexerKeyValueHeadCount},
        {"linear_num_value_heads", pins.linearValueHeadCount},
        {"linear_key_head_dim", pins.linearKeyHeadDimension},
        {"linear_value_head_dim", pins.linearValueHeadDimension},
        {"linear_conv_kernel_dim", pins.linearConvolutionKernel},
    };
    for (const auto& [key, expected] : shape) {
        if (strictPositiveInteger(text, key) != expected) return std::nullopt;
    }
    const auto layerTypes = stringArray(text, "layer_types");
    if (!layerTypes || static_cast<std::int64_t>(layerTypes->size()) != pins.hiddenLayerCount) return std::nullopt;
    for (std::size_t index = 0; index < layerTypes->size(); ++index) {
        // Positions count from one: with an interval of 4, the entries at index 3, 7 and 11 must
        // be full attention and the others linear.
        const bool full = (static_cast<std::int64_t>(index) + 1) % pins.fullAttentionInterval == 0;
        if ((*layerTypes)[index] != (full ? "full_attention" : "linear_attention")) return std::nullopt;
    }

    LocalRequestMemoryProfile profile;
    // Taken from the pins rather than counted from the layer list; the totals compared below catch
    // a count that does not fit them.
    profile.attentionLayerCount = pins.attentionLayerCount;
    profile.keyValueHeadCount = pins.keyValueHeadCount;
    profile.keyHeadDimension = pins.headDimension;
    profile.valueHeadDimension = pins.headDimension;
    profile.bytesPerElementUpperBound = bytesPerElement;
    profile.allocationStepTokens = allocationStep;
    profile.fixedBytesUpperBound = pins.fixedBytesUpperBound;
    profile.additionalBytesPerTokenUpperBound = pins.additionalBytesPerTokenUpperBound;
    profile.evidenceID = evidence(Routes::brightArcEvidencePrefix, modelID, revision);
    profile.calculationMethod = std::string(brightArcMethod);
    // The figures are pinned twice on purpose: a drift between the shape and the totals refuses.
    if (profile.bytesPerTokenUpperBound() != pins.bytesPerTokenUpperBound ||
        profile.bytesPerAllocationBlockUpperBound() != pins.bytesPerAllocationBlockUpperBound) {
        return std::nullopt;
    }
    return profile;
}

// Reads the array to its end even after a match, because a later entry that is not a string still
// makes the answer false.
bool containsString(const JSON& object, std::string_view key, std::string_view expected) {
    const JSON* value = member(object, key);
    if (!value || !value->is_array()) return false;
    bool found = false;
    for (const auto& item : *value) {
        if (!item.is_string()) return false;
        found = found || item.get_ref<const std::string&>() == expected;
    }
    return found;
}

}  // namespace

// Parses once, picks the object that holds the text model's fields, and hands over to exactly one
// route. A route's refusal is final: no other route is tried after it.
std::optional<LocalRequestMemoryProfile> LocalRequestMemoryProfile::derived(std::string_view configurationBytes,
                                                                            const std::string& modelID,
                                                                            const std::string& revision,
                                                                            const BrightArcPinnedModel& brightArc) {
    JSON root;
    try {
        root = readJSON(configurationBytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!root.is_object()) return std::nullopt;
    const JSON* textConfig = member(root, "text_config");
    // Refers into root, so root has to stay alive and unchanged until the route returns. A flat
    // configuration, or a text_config that is not an object, is read from the top level.
    const JSON& text = textConfig && textConfig->is_object() ? *textConfig : root;

    try {
        // One matching mark is enough to commit to the pinned route, so a configuration with the
        // pinned model ID but other contents is refused there and never estimated by the generic
        // formula.
        if (stringEquals(root, "model_type", "qwen4_exp") || stringEquals(text, "model_type", "qwen4_exp_text") ||
            modelID == brightArc.modelID) {
            return brightArcRoute(configurationBytes, root, text, modelID, revision, brightArc);
        }
        // Tested before the generic route, which knows nothing of recurrent state. The
        // architectures list is looked up at the top level only.
        if (stringEquals(text, "model_type", "nemotron_h") || stringEquals(root, "model_type", "nemotron_h") ||
            containsString(root, "architectures", "NemotronHForCausalLM")) {
            return nemotronRoute(text, modelID, revision);
        }
        return genericRoute(text, modelID, revision);
    } catch (const std::exception&) {
        // Turns an exception from a lookup or an allocation inside a route into the same empty
        // answer as a refusal.
        return std::nullopt;
    }
}

}  // namespace korvel
