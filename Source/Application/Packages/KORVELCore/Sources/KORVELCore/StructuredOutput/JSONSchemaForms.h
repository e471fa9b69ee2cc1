#pragma once

#include <span>
#include <string_view>

#include "KORVELCore/StructuredOutput/KORVELFlashJSON.h"

namespace korvel::schemaforms {

// The keys each form of the schema subset allows.
using KeySet = std::span<const std::string_view>;
inline constexpr std::string_view referenceKeys[] = {"$ref", "$defs", "definitions", "description", "title"};
inline constexpr std::string_view constantKeys[] = {"const", "type", "description", "title", "default"};
inline constexpr std::string_view enumerationKeys[] = {"enum", "type", "description", "title", "default"};
inline constexpr std::string_view unionKeys[] = {"anyOf", "$defs", "definitions", "description", "title"};
inline constexpr std::string_view baseKeys[] = {"type", "$defs", "definitions", "description", "title", "default"};
inline constexpr std::string_view objectKeys[] = {"type",  "$defs",      "definitions", "description",
                                      "title", "default",    "properties",  "required",
                                      "additionalProperties"};
inline constexpr std::string_view arrayKeys[] = {"type",    "$defs", "definitions", "description", "title",
                                     "default", "items", "minItems",    "maxItems"};

// True when every key of `schema` is one of the sixteen recognised keywords.
bool onlyKnownKeywords(const KORVELFlashJSON::Object& schema);
bool keysWithin(const KORVELFlashJSON::Object& schema, KeySet allowed);

// Whether `value` matches a "type" value: a text names the value's kind ("number" any number,
// "integer" an integral one); an array matches when any element does; anything else matches
// nothing.
bool matchesType(const KORVELFlashJSON& value, const KORVELFlashJSON& type);

// Follows a "#/…" pointer from the document root: pieces split at "/", "~1" and "~0" unescaped,
// each an object member; never an array index. Fails with "unsupported_json_schema_reference".
const KORVELFlashJSON& resolveReference(const KORVELFlashJSON& root, std::string_view reference);

// The member `key` of `schema`, or nothing.
const KORVELFlashJSON* member(const KORVELFlashJSON::Object& schema, std::string_view key);

}  // namespace korvel::schemaforms
