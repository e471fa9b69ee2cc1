#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "KORVELCore/Foundation/JSONReader.h"

namespace korvel {

// The text forms of the BrightArc options document that its editor reads and writes. Documents
// nested deeper than `maximumNestingDepth` are treated as unreadable here: the options never nest
// that deep, and the recursive writer and copies of such a value could exhaust the main thread's
// stack (the canonicaliser still refuses them with its own message).
namespace BrightArcConfigurationDocument {

inline constexpr std::size_t maximumNestingDepth = 256;

// The text as a JSON object (UTF-8, an object or array at the top); absent for anything else.
std::optional<JSON> parseObject(std::string_view text);
// The text as an object or array; absent when it is neither.
std::optional<JSON> parseContainer(std::string_view text);
// The value pretty-printed with sorted keys; absent when it cannot be written.
std::optional<std::string> prettyText(const JSON& value);
// The text pretty-printed with sorted keys when it reads as an object or array, else unchanged.
std::string pretty(const std::string& text);
// A number's decimal text: integers exactly, other numbers in their shortest form ("0.95", "1").
std::string decimalText(const JSON& number);

}  // namespace BrightArcConfigurationDocument

}  // namespace korvel
