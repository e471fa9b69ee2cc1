/*
 * Makes, reads, writes and hashes 16-byte identifiers. Parsing and printing place the hyphens at
 * the same points, so printed text parses back to the same bytes.
 */
#include "KORVELCore/Foundation/UUID.h"

#include <cstring>

#include "KORVELPlatform/SystemRandom.h"

namespace korvel {

UUID UUID::random() {
    UUID id;
    fillRandomBytes(id.bytes.data(), id.bytes.size());
    // Keeps the low four bits and sets the high four to the version: 0xAB becomes 0x4B.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    // Only the top two bits are fixed: 0xFF becomes 0xBF.
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    UUID id;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // Each hyphen-free group has an even length, so a pair never straddles a hyphen and i + 1
        // stays below 36.
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        id.bytes[byte++] = static_cast<std::uint8_t>((high << 4) | low);
        i += 2;
    }
    return id;
}

std::string UUID::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace korvel

std::size_t std::hash<korvel::UUID>::operator()(const korvel::UUID& id) const noexcept {
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    // Without the multiplication, every id with two equal halves would hash to 0.
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}
