/*
 * Measures, cuts, normalises, classifies and orders UTF-8 text, mostly by way of ICU. Functions
 * that need whole-string ICU operations convert to UTF-16 and back, while the grapheme walks run
 * over the UTF-8 bytes in place and return views into the caller's text. Pure ASCII takes
 * shortcuts in normalisation, equality, hashing and most grapheme functions, and each shortcut
 * must give the result the full path would give. Missing ICU data throws for normalisation and
 * segmentation, but collation falls back to comparing bytes.
 */
#include "KORVELCore/Foundation/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "KORVELPlatform/UTF8.h"

namespace korvel::unicode {

namespace {

// fromUTF8 puts U+FFFD in place of ill-formed sequences, so whatever passes through here comes
// back as well-formed UTF-8, though not always with the bytes it had.
icu::UnicodeString toICU(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string fromICU(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// ICU owns the returned instance and keeps it as a shared singleton, so callers hold a reference
// and must not delete it.
const icu::Normalizer2& normalizer(const char* name, UNormalization2Mode mode) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = icu::Normalizer2::getInstance(nullptr, name, mode, status);
    if (U_FAILURE(status) || instance == nullptr) throw std::runtime_error("Unicode normalisation data is missing");
    return *instance;
}

std::string normalize(std::string_view text, const icu::Normalizer2& form) {
    // ASCII is unchanged by each of the forms used here (NFC, NFD and NFKC), so a plain copy is
    // already the normalised text.
    if (isASCII(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString result = form.normalize(toICU(text), status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
    return fromICU(result);
}

}  // namespace

bool isASCII(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

char32_t decodeNext(std::string_view text, std::size_t& offset) {
    const auto [scalar, length] = utf8::scalarWithLength(text, offset);
    offset += length;
    return scalar;
}

bool isValidUTF8(std::string_view text) {
    for (std::size_t offset = 0; offset < text.size();) {
        // Runs of ASCII, eight bytes at a time, need no decoding.
        while (text.size() - offset >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + offset, sizeof word);
            // The mask picks the top bit of each of the eight bytes. A nonzero result means that
            // at least one is not ASCII, and the code below then advances by a single byte or
            // sequence before this loop tries again.
            if ((word & 0x8080808080808080ULL) != 0) break;
            offset += 8;
        }
        if (offset == text.size()) break;
        if (static_cast<unsigned char>(text[offset]) < 0x80) {
            ++offset;
            continue;
        }
        const std::size_t length = utf8::validSequenceLength(text, offset);
        if (length == 0) return false;
        offset += length;
    }
    return true;
}

std::u32string decodeUTF8(std::string_view text) {
    std::u32string out;
    // A scalar takes at least one byte, so the byte count is an upper bound and the string never
    // has to grow.
    out.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) out.push_back(decodeNext(text, offset));
    return out;
}

void appendUTF8(std::string& out, char32_t scalar) {
    // Surrogates and values above 0x10FFFF have no UTF-8 form, so they are replaced before the
    // encoder sees them: 0xD800 is written as U+FFFD.
    if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) scalar = 0xFFFD;
    utf8::appendUTF8(out, scalar);
}

std::string encodeUTF8(std::u32string_view scalars) {
    std::string out;
    // Only a lower bound, exact for ASCII; other scalars take two to four bytes each and may make
    // the string grow.
    out.reserve(scalars.size());
    for (char32_t scalar : scalars) appendUTF8(out, scalar);
    return out;
}

std::size_t scalarCount(std::string_view text) {
    std::size_t count = 0, offset = 0;
    while (offset < text.size()) {
        decodeNext(text, offset);
        ++count;
    }
    return count;
}

namespace {

// A character break iterator over UTF-8 text in place; boundaries are byte offsets.
class GraphemeBreaks {
public:
    // The iterator reads the caller's bytes directly, so the text must outlive this object.
    explicit GraphemeBreaks(std::string_view text) {
        UErrorCode status = U_ZERO_ERROR;
        text_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
        iterator_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        // One check covers both calls above, because ICU functions do nothing when handed a status
        // that already holds a failure.
        if (U_FAILURE(status) || !iterator_) {
            // A destructor does not run for an object whose constructor throws, so the UText has
            // to be closed here.
            utext_close(text_);
            throw std::runtime_error("Unicode segmentation data is missing");
        }
        iterator_->setText(text_, status);
    }
    ~GraphemeBreaks() { utext_close(text_); }
    GraphemeBreaks(const GraphemeBreaks&) = delete;
    GraphemeBreaks& operator=(const GraphemeBreaks&) = delete;
    icu::BreakIterator& operator*() { return *iterator_; }
    icu::BreakIterator* operator->() { return iterator_.get(); }

private:
    UText* text_ = nullptr;
    std::unique_ptr<icu::BreakIterator> iterator_;
};

}  // namespace

void forEachGrapheme(std::string_view text, const std::function<void(std::string_view)>& visit) {
    if (text.empty()) return;
    if (isASCII(text)) {
        // In ASCII every byte is a cluster except that CR LF is one.
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t length = text[start] == '\r' && start + 1 < text.size() && text[start + 1] == '\n' ? 2 : 1;
            visit(text.substr(start, length));
            start += length;
        }
        return;
    }
    GraphemeBreaks breaks(text);
    int32_t start = breaks->first();
    // Each boundary ends one cluster and starts the next, so the visited pieces cover the text
    // without gaps or overlaps.
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        visit(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
}

// Unlike forEachGrapheme, this has no ASCII shortcut: isASCII may scan the whole text, which would
// undo the gain of stopping early.
void forEachGraphemeWhile(std::string_view text, const std::function<bool(std::string_view)>& visit) {
    if (text.empty()) return;
    // The UTF-8 text is read in place and segmented lazily, so clusters past the stop are never read.
    GraphemeBreaks breaks(text);
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        if (!visit(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)))) return;
    }
}

std::string_view lastGraphemes(std::string_view text, std::size_t count) {
    if (text.size() <= count) return text;  // never more clusters than bytes
    if (isASCII(text)) {
        // In ASCII every byte is a cluster except that CR LF is one.
        std::size_t start = text.size();
        // For "a\r\nb" and a count of 2, start goes from 4 to 3 for "b" and then to 1 for the CR
        // LF pair, which gives "\r\nb".
        for (std::size_t kept = 0; kept < count && start > 0; ++kept) {
            start -= (start >= 2 && text[start - 2] == '\r' && text[start - 1] == '\n') ? 2 : 1;
        }
        return text.substr(start);
    }
    GraphemeBreaks breaks(text);
    int32_t position = breaks->last();
    for (std::size_t kept = 0; kept < count; ++kept) {
        const int32_t previous = breaks->previous();
        // The start of the text was reached before count steps were made, so it holds fewer
        // clusters than asked for and is returned whole.
        if (previous == icu::BreakIterator::DONE) return text;
        position = previous;
    }
    return text.substr(static_cast<std::size_t>(position));
}

std::size_t graphemeCount(std::string_view text) {
    if (isASCII(text)) {
        // In ASCII only CR LF joins into one cluster.
        std::size_t count = text.size();
        // Starts from one cluster per byte and takes one off for each CR LF pair: "a\r\nb" has 4
        // bytes and 3 clusters.
        for (std::size_t i = 1; i < text.size(); ++i) {
            if (text[i - 1] == '\r' && text[i] == '\n') --count;
        }
        return count;
    }
    GraphemeBreaks breaks(text);
    std::size_t count = 0;
    breaks->first();
    while (breaks->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::string nfc(std::string_view text) { return normalize(text, normalizer("nfc", UNORM2_COMPOSE)); }
// ICU's "nfc" data serves both directions; the mode decides whether it composes or decomposes.
std::string nfd(std::string_view text) { return normalize(text, normalizer("nfc", UNORM2_DECOMPOSE)); }
std::string nfkc(std::string_view text) { return normalize(text, normalizer("nfkc", UNORM2_COMPOSE)); }

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // ASCII is its own NFC form, so two ASCII texts with different bytes cannot be equivalent.
    // Both must be ASCII for this to hold: the Kelvin sign U+212A normalises to a plain "K".
    if (isASCII(a) && isASCII(b)) return false;
    return nfc(a) == nfc(b);
}

std::size_t canonicalHash(std::string_view text) {
    // Gives the same value as the path below would, since NFC leaves ASCII alone. That keeps "K"
    // and U+212A, which compare equal, on one hash.
    if (isASCII(text)) return std::hash<std::string_view>()(text);
    const std::string normalized = nfc(text);
    return std::hash<std::string_view>()(normalized);
}

bool isWhitespace(char32_t scalar) { return u_isUWhiteSpace(static_cast<UChar32>(scalar)); }

std::string_view trimmingWhitespace(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!isWhitespace(decodeNext(text, next))) break;
        start = next;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the start of the last scalar.
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 && end - begin < 4) --begin;
        std::size_t probe = begin;
        const char32_t scalar = decodeNext(text, probe);
        // If decoding from begin does not finish exactly at end, the tail is not one whole
        // sequence, and trimming stops there instead of cutting into it.
        if (probe != end || !isWhitespace(scalar)) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

bool isWhitespaceOnly(std::string_view text) { return trimmingWhitespace(text).empty(); }

int generalCategory(char32_t scalar) { return u_charType(static_cast<UChar32>(scalar)); }
bool isLetter(char32_t scalar) { return u_isalpha(static_cast<UChar32>(scalar)); }
bool isDigit(char32_t scalar) { return u_isdigit(static_cast<UChar32>(scalar)); }
bool isControl(char32_t scalar) { return u_iscntrl(static_cast<UChar32>(scalar)); }
// Wider than isLetter, which goes by the letter categories alone: the Roman numeral U+2160 is
// alphabetic but not a letter.
bool isAlphabetic(char32_t scalar) { return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_ALPHABETIC); }
bool hasNumericValue(char32_t scalar) { return u_getNumericValue(static_cast<UChar32>(scalar)) != U_NO_NUMERIC_VALUE; }

std::string lowercased(std::string_view text) {
    icu::UnicodeString value = toICU(text);
    // The root locale keeps the result independent of the user's language: "I" becomes "i" even
    // where Turkish rules would give a dotless one.
    value.toLower(icu::Locale::getRoot());
    return fromICU(value);
}

std::string uppercased(std::string_view text) {
    icu::UnicodeString value = toICU(text);
    // The result can be longer than the input: "ß" becomes "SS".
    value.toUpper(icu::Locale::getRoot());
    return fromICU(value);
}

std::string caseFolded(std::string_view text) {
    icu::UnicodeString value = toICU(text);
    // Meant for comparing rather than showing: "straße" and "STRASSE" both fold to "strasse".
    value.foldCase(U_FOLD_CASE_DEFAULT);
    return fromICU(value);
}

namespace {

// One collator per thread and locale: making one costs far more than comparing, and an ICU
// collator must not be shared between threads.
const icu::Collator* standardCollator(std::string_view localeID) {
    thread_local std::string cachedLocale;
    thread_local std::unique_ptr<icu::Collator> cached;
    thread_local bool made = false;
    // The default locale is looked up on each call, so a change of default replaces the cached
    // collator.
    const std::string wanted = localeID.empty() ? std::string(icu::Locale::getDefault().getName()) : std::string(localeID);
    // made tells "nothing tried yet" from "tried and failed", so a locale that failed is not tried
    // again on each comparison.
    if (made && wanted == cachedLocale) return cached.get();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale(wanted.c_str()), status));
    if (U_SUCCESS(status) && collator) {
        // Secondary strength tells accents apart but not case.
        collator->setStrength(icu::Collator::SECONDARY);
        collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    }
    if (U_FAILURE(status)) collator.reset();
    cached = std::move(collator);
    cachedLocale = wanted;
    made = true;
    return cached.get();
}

}  // namespace

int localizedStandardCompare(std::string_view a, std::string_view b, std::string_view localeID) {
    if (const icu::Collator* collator = standardCollator(localeID)) {
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult order = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                                             icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
        if (U_SUCCESS(status)) return order == UCOL_LESS ? -1 : order == UCOL_GREATER ? 1 : 0;
    }
    // Here digits lose their numeric order: "File 9" sorts after "File 10", because '9' is greater
    // than '1'.
    const int bytes = a.compare(b);
    return bytes < 0 ? -1 : bytes > 0 ? 1 : 0;
}

}  // namespace korvel::unicode
