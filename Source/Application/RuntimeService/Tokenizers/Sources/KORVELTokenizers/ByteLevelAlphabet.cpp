/*
 * Maps bytes to printable characters and back through two tables filled once in the constructor.
 * Encoding looks up each byte's UTF-8 text, while decoding reads scalars from a token and maps
 * each one through the reverse table, giving up at the first that is malformed or foreign.
 */
#include "KORVELTokenizers/ByteLevelAlphabet.h"

#include "KORVELTokenizers/UTF8.h"

namespace korvel::tokenizers {

namespace {
bool standsForItself(unsigned byte) {
    return (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || (byte >= 174 && byte <= 255);
}
}  // namespace

const ByteLevelAlphabet& ByteLevelAlphabet::shared() {
    static const ByteLevelAlphabet alphabet;
    return alphabet;
}

ByteLevelAlphabet::ByteLevelAlphabet() {
    // -1 marks code points that stand for no byte, which is why the table holds shorts: 0 to 255
    // are all real values.
    bytes_.fill(-1);
    char32_t next = 0x100;
    for (unsigned byte = 0; byte < 256; ++byte) {
        // Bytes 0 to 31 take U+0100 to U+011F, so the space, byte 32, becomes U+0120. The last
        // one, byte 173, gets U+0143, the final index of bytes_.
        const char32_t character = standsForItself(byte) ? byte : next++;
        appendUTF8(characters_[byte], character);
        bytes_[character] = static_cast<short>(byte);
    }
}

std::optional<unsigned char> ByteLevelAlphabet::byte(char32_t character) const {
    if (character >= bytes_.size() || bytes_[character] < 0) return std::nullopt;
    return static_cast<unsigned char>(bytes_[character]);
}

void ByteLevelAlphabet::encode(std::string_view bytes, std::string& out) const {
    for (const char byte : bytes) out.append(characters_[static_cast<unsigned char>(byte)]);
}

// The result is raw bytes and need not be valid UTF-8, since one token may hold just part of a
// character.
std::optional<std::string> ByteLevelAlphabet::decode(std::string_view token) const {
    std::string out;
    out.reserve(token.size());
    std::size_t position = 0;
    while (position < token.size()) {
        const std::size_t length = validSequenceLength(token, position);
        if (length == 0) return std::nullopt;
        const auto value = byte(scalarAt(token, position, length));
        if (!value) return std::nullopt;
        out.push_back(static_cast<char>(*value));
        position += length;
    }
    return out;
}

}  // namespace korvel::tokenizers
