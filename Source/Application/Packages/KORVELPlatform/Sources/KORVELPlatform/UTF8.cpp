/*
 * Decodes, encodes and repairs UTF-8 byte by byte. Validation rests on `leadInfo`, which
 * classifies a first byte, and `maximalSubpart`, which follows the sequence from there; the
 * validity check, the lossy conversion and the search for an unfinished tail all build on them.
 * `scalarAt` and `appendUTF8` do no checking of their own and rely on the caller for valid input.
 * The functions share no state.
 */
#include "KORVELPlatform/UTF8.h"

namespace korvel::utf8 {

namespace {

// Number of bytes a lead byte announces and the allowed range of the byte after it, per the
// well-formed sequences table of the Unicode standard.
struct LeadInfo {
    std::size_t length;
    unsigned char secondLow;
    unsigned char secondHigh;
};

LeadInfo leadInfo(unsigned char lead) {
    // The second byte's range is unused for ASCII.
    if (lead < 0x80) return {1, 0, 0};
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    // A second byte below 0xA0 would encode a scalar under 0x800, which fits in two bytes.
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) return {3, 0x80, 0xBF};
    // Stopping at 0x9F keeps out the surrogates, U+D800 to U+DFFF.
    if (lead == 0xED) return {3, 0x80, 0x9F};
    // Starting at 0x90 makes U+10000 the smallest four-byte scalar.
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    // Stopping at 0x8F makes U+10FFFF the largest scalar.
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    // Length 0 marks a byte that cannot start a sequence: a continuation byte, 0xC0, 0xC1 or
    // anything from 0xF5 up.
    return {0, 0, 0};
}

// How many bytes from `position` form a prefix of a well-formed sequence (at least 1 for a
// lone bad byte), and whether that prefix is the complete sequence.
std::size_t maximalSubpart(std::string_view text, std::size_t position, bool& complete) {
    // `position` must lie inside the text.
    const auto lead = static_cast<unsigned char>(text[position]);
    const LeadInfo info = leadInfo(lead);
    complete = false;
    if (info.length == 0) return 1;
    if (info.length == 1) {
        complete = true;
        return 1;
    }
    std::size_t length = 1;
    for (; length < info.length; ++length) {
        if (position + length >= text.size()) return length;
        const auto byte = static_cast<unsigned char>(text[position + length]);
        const unsigned char low = length == 1 ? info.secondLow : 0x80;
        const unsigned char high = length == 1 ? info.secondHigh : 0xBF;
        // The offending byte is not counted, since it may start a sequence itself: E2 82 41 gives
        // 2, and the next step begins at the 41.
        if (byte < low || byte > high) return length;
    }
    complete = true;
    return length;
}

}  // namespace

std::size_t validSequenceLength(std::string_view text, std::size_t position) {
    bool complete = false;
    const std::size_t length = maximalSubpart(text, position, complete);
    return complete ? length : 0;
}

char32_t scalarAt(std::string_view text, std::size_t position, std::size_t length) {
    // Going through unsigned char stops bytes from 0x80 up from being sign-extended where char is
    // signed.
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[position + i])); };
    switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    // For E2 82 AC this joins 0x2000, 0x80 and 0x2C into 0x20AC, the euro sign.
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
}

// Surrogates and values above 0x10FFFF are not refused, so the caller must pass a real scalar.
void appendUTF8(std::string& out, char32_t scalar) {
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

std::string lossyUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t position = 0;
    while (position < bytes.size()) {
        bool complete = false;
        const std::size_t length = maximalSubpart(bytes, position, complete);
        if (complete) {
            out.append(bytes.substr(position, length));
        } else {
            out.append(replacementCharacter);
        }
        // `length` is at least 1 even for a bad byte, so the loop always moves on.
        position += length;
    }
    return out;
}

std::size_t incompleteTailLength(std::string_view bytes) {
    // A sequence is at most 4 bytes, so only the last 3 bytes can start an unfinished one.
    const std::size_t start = bytes.size() > 3 ? bytes.size() - 3 : 0;
    for (std::size_t position = start; position < bytes.size(); ++position) {
        const auto byte = static_cast<unsigned char>(bytes[position]);
        // A continuation byte cannot start a sequence, so the search goes on to the next byte.
        if ((byte & 0xC0) == 0x80) continue;
        bool complete = false;
        const std::size_t length = maximalSubpart(bytes, position, complete);
        // All three conditions matter: the sequence is unfinished, it runs to the very end, and
        // its lead byte promised more. "a" followed by E2 82 returns 2, while a final FF returns 0
        // because no further byte could complete it.
        if (!complete && position + length == bytes.size() && leadInfo(byte).length > length) {
            return bytes.size() - position;
        }
    }
    return 0;
}

bool isWhitespace(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::pair<char32_t, std::size_t> scalarWithLength(std::string_view text, std::size_t position) {
    const std::size_t length = validSequenceLength(text, position);
    // Steps over one byte only, unlike `lossyUTF8`: a cut-off E2 82 reads as two U+FFFD here but
    // becomes one there.
    if (length == 0) return {0xFFFD, 1};
    return {scalarAt(text, position, length), length};
}

std::size_t previousScalarStart(std::string_view text, std::size_t end) {
    if (end == 0) return 0;
    // Walks back over continuation bytes, but at most 4 bytes from `end`, so a run of stray ones
    // cannot drag it further. For "a" followed by E2 82 AC and `end` 4, it goes from 3 to 1. The
    // sequence found is not validated.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return start;
}

bool endsWithIncompleteSequence(std::string_view bytes) { return incompleteTailLength(bytes) != 0; }

}  // namespace korvel::utf8
