#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace korvel::unicode {

// Text is UTF-8 throughout. Where text arrives with invalid sequences they are read as U+FFFD.

// User-perceived characters (extended grapheme clusters): "é" and "e\u0301" are 1, a family emoji
// joined with ZWJ is 1, "\r\n" is 1.
std::size_t graphemeCount(std::string_view text);
inline std::size_t utf8ByteCount(std::string_view text) { return text.size(); }
std::size_t scalarCount(std::string_view text);

// Calls `visit` with each extended grapheme cluster of `text`, in order.
void forEachGrapheme(std::string_view text, const std::function<void(std::string_view)>& visit);
// The same walk, ending as soon as `visit` returns false: nothing after that cluster is segmented,
// so a walk that stops early costs what the clusters it saw cost, however long `text` is.
void forEachGraphemeWhile(std::string_view text, const std::function<bool(std::string_view)>& visit);
// The end of `text` holding at most `count` grapheme clusters.
std::string_view lastGraphemes(std::string_view text, std::size_t count);

bool isASCII(std::string_view text);
bool isValidUTF8(std::string_view text);

// Canonical equivalence: texts compare equal when their NFC forms are equal; hashes agree with
// that equality. ASCII text skips normalisation.
std::string nfc(std::string_view text);
std::string nfd(std::string_view text);
std::string nfkc(std::string_view text);
bool canonicallyEqual(std::string_view a, std::string_view b);
std::size_t canonicalHash(std::string_view text);

struct CanonicalHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return canonicalHash(text); }
};
struct CanonicalEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return canonicallyEqual(a, b); }
};

// Unicode White_Space at both ends removed (spaces, tabs, line breaks, NBSP, U+2028, …).
std::string_view trimmingWhitespace(std::string_view text);
bool isWhitespace(char32_t scalar);
bool isWhitespaceOnly(std::string_view text);

// The general category of a scalar (ICU's UCharCategory values).
int generalCategory(char32_t scalar);
bool isLetter(char32_t scalar);
bool isDigit(char32_t scalar);
bool isControl(char32_t scalar);
bool isAlphabetic(char32_t scalar);
// True for scalars with a Unicode numeric value (digits, fractions, Roman numerals, …).
bool hasNumericValue(char32_t scalar);

// Orders texts as people expect names ordered: by the collation of `localeID` ("en_US"; "root"
// for the root collation; empty for the current locale), letter case ignored, accents told apart
// and runs of digits compared by their numeric value ("File 9" before "File 10"). Negative, zero
// or positive like strcmp; zero only for texts the collation holds equal. Without a collator
// (ICU failed) the UTF-8 bytes decide. Any thread.
int localizedStandardCompare(std::string_view a, std::string_view b, std::string_view localeID = {});

// Full (locale-independent) case mappings and default case folding.
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);
std::string caseFolded(std::string_view text);

// Scalars in and out of UTF-8. `decodeNext` reads the scalar at `offset`, advances it, and gives
// U+FFFD (advancing one byte) for an invalid sequence.
char32_t decodeNext(std::string_view text, std::size_t& offset);
std::u32string decodeUTF8(std::string_view text);
void appendUTF8(std::string& out, char32_t scalar);
std::string encodeUTF8(std::u32string_view scalars);

}  // namespace korvel::unicode
