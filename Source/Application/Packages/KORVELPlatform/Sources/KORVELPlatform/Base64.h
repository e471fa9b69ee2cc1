#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The standard base64 alphabet with "=" padding and no line breaks.
std::string base64Encoded(std::span<const std::uint8_t> bytes);
// Strict: only the standard alphabet, padded to a multiple of four, no white space, and no bits
// set in the padding; anything else is none.
std::optional<std::vector<std::uint8_t>> base64Decoded(std::string_view text);

}  // namespace korvel
