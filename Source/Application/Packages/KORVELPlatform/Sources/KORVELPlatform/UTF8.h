#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// UTF-8 on bytes, shared by every text path that must not depend on Unicode tables. Nothing
// here throws on malformed input: callers decide what malformed means for them.
namespace korvel::utf8 {

// Byte length of the well-formed UTF-8 sequence starting at text[position], or 0 when the bytes
// there do not start a complete, well-formed sequence (a truncated tail included).
std::size_t validSequenceLength(std::string_view text, std::size_t position);

// The scalar of the well-formed sequence at text[position] of length `length`.
char32_t scalarAt(std::string_view text, std::size_t position, std::size_t length);

void appendUTF8(std::string& out, char32_t scalar);

// Replaces every maximal ill-formed subpart with U+FFFD, as Unicode recommends (and as lossy
// conversions in common tokenizer libraries do). An incomplete sequence at the end becomes one
// U+FFFD.
std::string lossyUTF8(std::string_view bytes);

// True when `bytes` ends inside a multi-byte sequence that more bytes could still complete.
bool endsWithIncompleteSequence(std::string_view bytes);

// Byte length of the scalars that can still change: 0 when the text ends on a complete scalar.
std::size_t incompleteTailLength(std::string_view bytes);

// Unicode White_Space scalars.
bool isWhitespace(char32_t scalar);

// The scalar starting at `position` and its byte length; a malformed byte reads as U+FFFD of
// length 1.
std::pair<char32_t, std::size_t> scalarWithLength(std::string_view text, std::size_t position);

// Byte offset where the scalar that ends just before `end` begins.
std::size_t previousScalarStart(std::string_view text, std::size_t end);

inline constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

}  // namespace korvel::utf8
