/*
 * Collects the token ids that end a generation into one set, from the model's two configuration
 * objects, its tokenizer and a list of extra tokens. Ids read from JSON are filtered by type and
 * range first, and an id named by several sources is kept once.
 */
#include "KORVELModels/ModelConfiguration.h"

#include <limits>

namespace korvel::models {

namespace {

void addIDs(const nlohmann::json& value, std::set<std::int32_t>& into) {
    auto addOne = [&](const nlohmann::json& entry) {
        if (!entry.is_number_integer()) return;
        // Unsigned numbers are compared as 64-bit unsigned values, so a huge one cannot turn
        // negative. The check precedes the narrowing: 4294967298 is dropped, where a bare cast
        // would make it 2.
        if (entry.is_number_unsigned()) {
            const auto id = entry.get<std::uint64_t>();
            if (id <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) into.insert(static_cast<std::int32_t>(id));
        } else {
            const auto id = entry.get<std::int64_t>();
            if (id >= 0 && id <= std::numeric_limits<std::int32_t>::max()) into.insert(static_cast<std::int32_t>(id));
        }
    };
    if (value.is_array()) {
        // Lists are read one level deep; a list inside the list is not an integer and is skipped.
        for (const auto& entry : value) addOne(entry);
    } else {
        addOne(value);
    }
}

// The "eos_token_id" of a configuration object, or of its "text_config" when it has none.
const nlohmann::json* eosEntry(const nlohmann::json& configuration) {
    if (!configuration.is_object()) return nullptr;
    const auto found = configuration.find("eos_token_id");
    // An explicit null counts as absent and lets "text_config" answer. Another value of the wrong
    // type is still returned, and `addIDs` then ignores it. The pointer refers into
    // `configuration` and lives no longer than it.
    if (found != configuration.end() && !found->is_null()) return &*found;
    const auto text = configuration.find("text_config");
    if (text != configuration.end() && text->is_object()) {
        const auto nested = text->find("eos_token_id");
        if (nested != text->end()) return &*nested;
    }
    return nullptr;
}

}  // namespace

std::set<std::int32_t> stopTokenIDs(const nlohmann::json& configuration, const nlohmann::json* generationConfiguration,
                                    const Tokenizer& tokenizer, const std::set<std::string>& extraEOSTokens) {
    std::set<std::int32_t> ids;
    if (const nlohmann::json* entry = eosEntry(configuration)) addIDs(*entry, ids);
    if (generationConfiguration != nullptr && generationConfiguration->is_object()) {
        const auto found = generationConfiguration->find("eos_token_id");
        if (found != generationConfiguration->end()) addIDs(*found, ids);
    }
    if (const auto eos = tokenizer.eosTokenID()) ids.insert(*eos);
    for (const std::string& token : extraEOSTokens) {
        if (const auto id = tokenizer.tokenToID(token)) ids.insert(*id);
    }
    return ids;
}

}  // namespace korvel::models
