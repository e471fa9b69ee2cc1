/*
 * Small lookups and checks over parsed JSON schemas. Key checks and type matching answer with
 * false, and member() with null, while resolveReference() throws on a path it cannot follow.
 * Results that point at JSON values borrow from the argument, so that document must outlive them.
 */
#include "KORVELCore/StructuredOutput/JSONSchemaForms.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "KORVELCore/StructuredOutput/KORVELFlashError.h"

namespace korvel::schemaforms {

namespace {
constexpr std::string_view keywords[] = {"type",  "properties", "required", "additionalProperties", "items", "minItems",
                             "maxItems", "enum",    "const",    "anyOf",                "$ref",  "$defs",
                             "definitions", "description", "title", "default"};

bool contains(KeySet set, std::string_view key) { return std::find(set.begin(), set.end(), key) != set.end(); }

[[noreturn]] void failReference() { throw KORVELFlashError("unsupported_json_schema_reference"); }
}  // namespace

bool onlyKnownKeywords(const KORVELFlashJSON::Object& schema) { return keysWithin(schema, keywords); }

// An empty object passes, whatever is allowed.
bool keysWithin(const KORVELFlashJSON::Object& schema, KeySet allowed) {
    return std::all_of(schema.begin(), schema.end(), [&](const auto& entry) { return contains(allowed, entry.first); });
}

const KORVELFlashJSON* member(const KORVELFlashJSON::Object& schema, std::string_view key) {
    auto found = schema.find(key);
    return found == schema.end() ? nullptr : &found->second;
}

bool matchesType(const KORVELFlashJSON& value, const KORVELFlashJSON& type) {
    // A list of types matches if one of its names does; elements that are not strings are skipped,
    // so lists do not nest.
    if (const auto* types = type.array()) {
        return std::any_of(types->begin(), types->end(), [&](const auto& t) { return t.string() && matchesType(value, t); });
    }
    const std::string* name = type.string();
    if (!name) return false;
    switch (value.kind()) {
        case KORVELFlashJSON::Case::object: return *name == "object";
        case KORVELFlashJSON::Case::array: return *name == "array";
        case KORVELFlashJSON::Case::string: return *name == "string";
        case KORVELFlashJSON::Case::boolean: return *name == "boolean";
        case KORVELFlashJSON::Case::null: return *name == "null";
        case KORVELFlashJSON::Case::number: {
            // 3.0 is both a number and an integer, 3.5 only a number. The finite check is needed
            // because truncating infinity gives infinity again.
            const double number = *value.number();
            return *name == "number" || (*name == "integer" && std::isfinite(number) && std::trunc(number) == number);
        }
    }
    return false;
}

const KORVELFlashJSON& resolveReference(const KORVELFlashJSON& root, std::string_view reference) {
    // The first two characters are dropped unread, so the caller must have checked the prefix.
    // "#/$defs/a~1b" looks up "$defs", then "a/b".
    std::string_view path = reference.substr(2);
    const KORVELFlashJSON* current = &root;
    for (;;) {
        const std::size_t slash = path.find('/');
        const std::string_view piece = path.substr(0, slash);
        std::string key;
        // Decoding in a single pass keeps "~01" as "~1"; replacing one escape after the other
        // could turn it into "/".
        for (std::size_t i = 0; i < piece.size(); ++i) {
            if (piece[i] != '~') {
                key += piece[i];
                continue;
            }
            if (i + 1 >= piece.size() || (piece[i + 1] != '0' && piece[i + 1] != '1')) failReference();
            key += piece[i + 1] == '1' ? '/' : '~';
            ++i;
        }
        const auto* object = current->object();
        // Only objects can be stepped through, so a path into an array fails.
        if (!object) failReference();
        const KORVELFlashJSON* next = member(*object, key);
        if (!next) failReference();
        current = next;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return *current;
}

}  // namespace korvel::schemaforms
