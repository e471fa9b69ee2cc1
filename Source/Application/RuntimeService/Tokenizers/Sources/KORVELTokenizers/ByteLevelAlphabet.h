#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

// The printable alphabet of byte-level BPE: every byte is written as one visible character so
// that vocabularies never contain raw control bytes or spaces. Bytes 33–126, 161–172 and 174–255
// stand for themselves; the other 68 bytes, in increasing order, become U+0100 … U+0143.
namespace korvel::tokenizers {

class ByteLevelAlphabet final {
public:
    static const ByteLevelAlphabet& shared();

    // The UTF-8 text of the character that stands for `byte`.
    std::string_view character(unsigned char byte) const { return characters_[byte]; }
    // The byte a character stands for, or nothing for a character outside the alphabet.
    std::optional<unsigned char> byte(char32_t character) const;

    // Appends the alphabet form of every byte of `bytes`.
    void encode(std::string_view bytes, std::string& out) const;
    // The bytes of a token written in the alphabet, or nothing when it holds another character.
    std::optional<std::string> decode(std::string_view token) const;

private:
    ByteLevelAlphabet();
    std::array<std::string, 256> characters_;
    std::array<short, 0x144> bytes_{};
};

}  // namespace korvel::tokenizers
