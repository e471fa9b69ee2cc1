#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace korvel::unicode {

// Whether `offset` (a byte offset into UTF-8 `text`) falls between two user-perceived
// characters. The ends of the text are boundaries; an offset inside a UTF-8 sequence is not.
bool isGraphemeBoundary(std::string_view text, std::size_t offset);

// When `text` begins with `prefix` compared character by character (each extended grapheme
// cluster canonically equivalent to its counterpart), the rest of `text` after those characters;
// otherwise nothing. "abc" is not a character prefix of "abc\u0301": the last character differs.
std::optional<std::string_view> characterPrefixRemainder(std::string_view text, std::string_view prefix);

}  // namespace korvel::unicode
