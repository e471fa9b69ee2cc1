#include "Reader/ReaderSpeechCharacters.h"

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel::ReaderSpeechCharacters {

namespace {

char32_t firstScalar(std::string_view cluster) {
    std::size_t offset = 0;
    return cluster.empty() ? U'\0' : unicode::decodeNext(cluster, offset);
}

}  // namespace

bool isWhitespace(std::string_view cluster) { return !cluster.empty() && unicode::isWhitespace(firstScalar(cluster)); }

bool isNumeric(std::string_view cluster) { return !cluster.empty() && unicode::hasNumericValue(firstScalar(cluster)); }

bool isBoundaryPunctuation(std::string_view cluster) {
    return cluster == "." || cluster == "!" || cluster == "?" || cluster == ";" || cluster == ":" || cluster == "\u2026";
}

// 0x0A never occurs inside a multi-byte sequence, so a final 0x0A byte is a final U+000A.
bool isLineFeed(std::string_view cluster) { return !cluster.empty() && cluster.back() == '\n'; }

}  // namespace korvel::ReaderSpeechCharacters
