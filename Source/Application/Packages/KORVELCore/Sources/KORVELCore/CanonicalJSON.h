#pragma once

#include <string>
#include <string_view>

#include "KORVELCore/JSONReader.h"

namespace korvel {

// One canonical text per JSON value, where records are compared or fingerprinted as JSON: no
// whitespace, object keys in ascending code-point order at every depth, the solidus unescaped,
// control characters escaped, integral numbers up to 2^53 in magnitude as plain integers and
// other numbers in their shortest form that reads back to the same double. Iterative, so nesting
// depth cannot overflow the stack. Throws EncodingError for a non-finite number.
std::string canonicalJSONText(const JSON& value);

// The pieces, for writers of other value trees.
// Appends `text` as a JSON string literal; invalid UTF-8 sequences are written as U+FFFD.
void appendJSONString(std::string& out, std::string_view text);
// Appends a finite number as above; throws EncodingError for infinity or NaN.
void appendJSONNumber(std::string& out, double value);

}  // namespace korvel
