/*
 * Reads and writes the options document as text, turning reader and writer failures into absent
 * values so that callers need no exception handling for them. The nesting limit is applied both
 * after reading and before writing.
 */
#include "Views/Workspace/BrightArcConfigurationDocument.h"

#include <utility>
#include <vector>

#include "KORVELCore/Foundation/CanonicalJSON.h"

namespace korvel::BrightArcConfigurationDocument {

namespace {

// Walks with its own stack instead of recursion, so deep input cannot exhaust the call stack here.
// The root counts as depth 1 and plain values are not counted: 256 arrays inside one another pass,
// 257 do not.
bool nestsWithinLimit(const JSON& root) {
    std::vector<std::pair<const JSON*, std::size_t>> pending{{&root, 1}};
    while (!pending.empty()) {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) continue;
        if (depth > maximumNestingDepth) return false;
        for (const JSON& child : *value) pending.emplace_back(&child, depth + 1);
    }
    return true;
}

}  // namespace

std::optional<JSON> parseContainer(std::string_view text) {
    try {
        JSON value = readJSON(text, {.requireContainerAtTop = true});
        if (!nestsWithinLimit(value)) return std::nullopt;
        return value;
    } catch (const JSONReaderError&) {
        return std::nullopt;
    }
}

std::optional<JSON> parseObject(std::string_view text) {
    std::optional<JSON> value = parseContainer(text);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

std::optional<std::string> prettyText(const JSON& value) {
    if (!nestsWithinLimit(value)) return std::nullopt;
    try {
        // nlohmann keeps object keys sorted; strict refuses text that is not UTF-8.
        return value.dump(2, ' ', false, JSON::error_handler_t::strict);
    } catch (const JSON::exception&) {
        return std::nullopt;
    }
}

std::string pretty(const std::string& text) {
    const std::optional<JSON> value = parseContainer(text);
    if (!value) return text;
    return prettyText(*value).value_or(text);
}

std::string decimalText(const JSON& number) {
    // Unsigned is tested first because nlohmann also reports unsigned numbers as integers;
    // 18446744073709551615 read as signed would come out as -1.
    if (number.is_number_unsigned()) return std::to_string(number.get<std::uint64_t>());
    if (number.is_number_integer()) return std::to_string(number.get<std::int64_t>());
    std::string text;
    appendJSONNumber(text, number.get<double>());
    return text;
}

}  // namespace korvel::BrightArcConfigurationDocument
