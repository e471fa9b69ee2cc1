#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The standard Base64 alphabet ("A–Z a–z 0–9 + /") with "=" padding, as in RFC 4648 section 4.
// Pure; any thread.

std::string base64Encoded(std::span<const std::uint8_t> bytes);

// The bytes of canonical Base64 text: a length that is a multiple of four, only alphabet
// characters, padding only at the end and unused trailing bits zero. Anything else, whitespace
// included, gives nothing, so every accepted text is the one `base64Encoded` writes.
std::optional<std::vector<std::uint8_t>> base64Decoded(std::string_view text);

}  // namespace korvel
