// How provider metadata becomes declarations and limits: fixed keys only, every value read
// through a bounded reader, and a contradiction turning a feature `unknown` for good.

#include "Providers/ProviderCapabilities.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace korvel {
namespace {

using Feature = ProviderCapabilities::Feature;
using State = ProviderCapabilities::State;

// Both bounds are inclusive: a list of 100 entries is read, one of 101 is refused.
constexpr std::size_t maximumListCount = 100;
constexpr std::size_t maximumListWordBytes = 80;

// Gives null for a missing key and also for a value that is no object, so lookups need no type
// check first. A key holding JSON null still gives a pointer, which `firstPresent` relies on. The
// pointer borrows from `object`.
const JSON* member(const JSON& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A JSON true or false; numbers are not flags.
std::optional<bool> flag(const JSON* value) {
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

// A whole number within 1…10,000,000, written as an integer or as a float without a fraction.
std::optional<std::int64_t> declaredInteger(const JSON* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;  // booleans are not numbers here
    std::int64_t whole = 0;
    // Unsigned values also answer true to `is_number_integer`, so they are taken first. Comparing
    // before the cast refuses a number beyond the signed range instead of letting it turn
    // negative.
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(ProviderCapabilities::maximumDeclaredTokens)) return std::nullopt;
        whole = static_cast<std::int64_t>(number);
    } else if (value->is_number_integer()) {
        whole = value->get<std::int64_t>();
    } else {
        const double number = value->get<double>();
        if (!std::isfinite(number) || number != std::round(number)) return std::nullopt;
        // The range is checked before the cast because converting a double that does not fit the
        // integer type is undefined. 8192.0 becomes 8192, while 8192.5 has already been refused
        // for its fraction.
        if (number < 1 || number > static_cast<double>(ProviderCapabilities::maximumDeclaredTokens)) return std::nullopt;
        whole = static_cast<std::int64_t>(number);
    }
    // Catches what the integer branches let through, such as 0 or -1.
    if (whole < 1 || whole > ProviderCapabilities::maximumDeclaredTokens) return std::nullopt;
    return whole;
}

// 1 to 100 strings of at most 80 bytes each; anything else is refused whole.
std::optional<std::vector<std::string_view>> stringList(const JSON* value) {
    // The returned views point into the JSON strings, so the metadata has to outlive them. An
    // empty list counts as no statement, not as a statement that nothing is supported.
    if (value == nullptr || !value->is_array() || value->empty() || value->size() > maximumListCount) return std::nullopt;
    std::vector<std::string_view> words;
    words.reserve(value->size());
    for (const JSON& item : *value) {
        if (!item.is_string()) return std::nullopt;
        const auto& word = item.get_ref<const std::string&>();
        if (word.size() > maximumListWordBytes) return std::nullopt;
        words.push_back(word);
    }
    return words;
}

// Compares whole words with case, so "Image" does not match "image".
bool holds(const std::vector<std::string_view>& words, std::initializer_list<std::string_view> any) {
    for (const std::string_view word : words) {
        for (const std::string_view wanted : any) {
            if (word == wanted) return true;
        }
    }
    return false;
}

// The value of the first key of the chain that is present, present-but-unreadable included, so
// a later key never stands in for a malformed earlier one.
const JSON* firstPresent(std::initializer_list<std::pair<const JSON*, std::string_view>> chain) {
    // Every object pointer in the chain is dereferenced and must not be null, which is why callers
    // pass an empty object for a missing section.
    for (const auto& [object, key] : chain) {
        if (const JSON* value = member(*object, key)) return value;
    }
    return nullptr;
}

// An initializer list does not own its strings' array, so entries are meant for use within the
// function that builds the table.
struct FlagKeys {
    Feature feature;
    std::initializer_list<std::string_view> keys;
};

}  // namespace

// Can be called repeatedly on one record, once per metadata object. Nothing is written until the
// identity check has passed; after that every feature goes through `merge` and every limit through
// `lower`, so a contradiction sticks and a limit can only shrink, within one object as well as
// across several.
void ProviderCapabilities::absorb(const JSON& metadata, std::string_view source) {
    if (!metadata.is_object()) return;
    for (const std::string_view identity : {std::string_view("id"), std::string_view("model")}) {
        // Both names are checked, and either mismatch drops the object whole: for the record "a",
        // {"id": "a", "model": "b"} adds nothing. A missing or non-string name is no mismatch.
        const JSON* named = member(metadata, identity);
        if (named != nullptr && named->is_string() && named->get_ref<const std::string&>() != modelID) return;
    }

    const auto merge = [&](Feature feature, bool positive) {
        const State stated = positive ? State::supported : State::unsupported;
        const std::string key = rawValue(feature);
        const auto existing = declarations.find(key);
        // `stated` is never `unknown`, so an entry that has become `unknown` differs from every
        // later statement and stays that way: true, false, true gives supported, unknown, unknown.
        // Agreement keeps the state but replaces the source with the latest one.
        if (existing != declarations.end() && existing->second.state != stated) {
            existing->second = {State::unknown, std::string(conflictSource)};
        } else {
            declarations[key] = {stated, std::string(source)};
        }
    };

    // Static so that the references below can bind to it for a section that is missing or not an
    // object; lookups in it then simply find nothing.
    static const JSON emptyObject = JSON::object();
    const JSON* capabilitiesMember = member(metadata, "capabilities");
    const JSON& capabilities = capabilitiesMember != nullptr && capabilitiesMember->is_object() ? *capabilitiesMember : emptyObject;
    const FlagKeys flagKeys[] = {
        {Feature::text, {"text"}},
        {Feature::images, {"vision", "images", "image_input"}},
        {Feature::audio, {"audio_input"}},
        {Feature::video, {"video_input"}},
        {Feature::tools, {"tools", "function_calling"}},
        {Feature::structuredOutput, {"structured_output", "json_schema"}},
        {Feature::streaming, {"streaming"}},
    };
    // Every alias is merged, not just the first one found, so "vision": true beside "images":
    // false ends as a conflict for images.
    for (const FlagKeys& entry : flagKeys) {
        for (const std::string_view key : entry.keys) {
            if (const auto stated = flag(member(capabilities, key))) merge(entry.feature, *stated);
        }
    }

    const JSON* modalities = member(metadata, "input_modalities");
    // The nested list is used only when the top-level key is absent. A malformed top-level list
    // therefore yields nothing rather than falling back.
    if (modalities == nullptr) {
        const JSON* architecture = member(metadata, "architecture");
        if (architecture != nullptr) modalities = member(*architecture, "input_modalities");
    }
    if (const auto words = stringList(modalities)) {
        // A modality missing from the list is read as unsupported, so the list must be fully
        // understood first. ["text", "image"] declares text and images supported, audio and video
        // unsupported; ["text", "file"] declares nothing, not even text.
        const bool allKnown = std::all_of(words->begin(), words->end(), [](std::string_view word) {
            return word == "text" || word == "image" || word == "images" || word == "audio" || word == "video";
        });
        if (allKnown) {
            merge(Feature::text, holds(*words, {"text"}));
            merge(Feature::images, holds(*words, {"image", "images"}));
            merge(Feature::audio, holds(*words, {"audio"}));
            merge(Feature::video, holds(*words, {"video"}));
        }
    }

    // Here a missing word says nothing, so only positive statements are merged and unfamiliar
    // words are ignored. A positive one can still contradict a false flag read above.
    if (const auto parameters = stringList(member(metadata, "supported_parameters"))) {
        if (holds(*parameters, {"tools"})) merge(Feature::tools, true);
        if (holds(*parameters, {"response_format", "structured_outputs"})) merge(Feature::structuredOutput, true);
        if (holds(*parameters, {"stream"})) merge(Feature::streaming, true);
    }

    const JSON* capacityMember = member(metadata, "model_capacity");
    const JSON& capacity = capacityMember != nullptr && capacityMember->is_object() ? *capacityMember : emptyObject;
    const JSON* topMember = member(metadata, "top_provider");
    const JSON& top = topMember != nullptr && topMember->is_object() ? *topMember : emptyObject;
    // Keeps the smaller value but always takes the newer source: 128000 followed by 200000 stays
    // 128000, with `limitsSource` naming the second. Both limits share that one label.
    const auto lower = [&](std::optional<std::int64_t>& limit, std::optional<std::int64_t> declared) {
        if (!declared) return;
        limit = limit ? std::min(*limit, *declared) : *declared;
        limitsSource = std::string(source);
    };
    // An unreadable earlier key blocks the later ones: "context_length": "8k" beside
    // "context_window": 8192 sets no limit.
    lower(contextTokens, declaredInteger(firstPresent(
                             {{&metadata, "context_length"}, {&metadata, "context_window"}, {&capacity, "declared_context_tokens"}})));
    lower(outputTokens, declaredInteger(firstPresent({{&metadata, "max_output_tokens"},
                                                      {&top, "max_completion_tokens"},
                                                      {&capacity, "maximum_output_tokens_before_prompt"}})));

    // A conflict is an entry too, so a record holding nothing but contradictions also gets the
    // declared status.
    if (!declarations.empty() || contextTokens || outputTokens) status = std::string(declaredStatus);
}

}  // namespace korvel
