#include "KORVELCore/Foundation/GraphemeText.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel::unicode {

namespace {

// A character break iterator per thread: creating one loads rule data and is far dearer than a
// boundary query.
icu::BreakIterator& characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !made) throw std::runtime_error("Unicode break iterator data is missing");
        return made;
    }();
    return *iterator;
}

// Binds the thread's iterator to UTF-8 text without copying it; native indices are byte offsets.
class BoundText final {
public:
    explicit BoundText(std::string_view text) {
        if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long for character analysis");
        UErrorCode status = U_ZERO_ERROR;
        utext_openUTF8(&text_, text.data(), static_cast<int64_t>(text.size()), &status);
        characterIterator().setText(&text_, status);
        if (U_FAILURE(status)) throw std::runtime_error("Unicode text could not be analysed");
    }
    ~BoundText() { utext_close(&text_); }
    BoundText(const BoundText&) = delete;
    BoundText& operator=(const BoundText&) = delete;
    icu::BreakIterator& iterator() { return characterIterator(); }

private:
    UText text_ = UTEXT_INITIALIZER;
};

std::vector<std::size_t> boundaries(std::string_view text) {
    std::vector<std::size_t> result{0};
    if (text.empty()) return result;
    BoundText bound(text);
    auto& iterator = bound.iterator();
    iterator.first();
    for (int32_t next = iterator.next(); next != icu::BreakIterator::DONE; next = iterator.next()) {
        result.push_back(static_cast<std::size_t>(next));
    }
    return result;
}

}  // namespace

bool isGraphemeBoundary(std::string_view text, std::size_t offset) {
    if (offset == 0 || offset >= text.size()) return true;
    const auto before = static_cast<unsigned char>(text[offset - 1]);
    const auto after = static_cast<unsigned char>(text[offset]);
    if (before < 0x80 && after < 0x80) return !(before == '\r' && after == '\n');
    // ICU analyses a window, not the whole text, so that a boundary query stays cheap on long
    // output. The window opens between two ASCII characters (other than CR LF): always a
    // boundary, and no rule that looks back (emoji sequences, regional-indicator pairs, Indic
    // conjuncts) reaches across an ASCII character. Without such a place, the window opens at
    // the start of the text.
    std::size_t start = offset > 4096 ? offset - 4096 : 0;
    while (start > 0 && start < offset) {
        const auto c = static_cast<unsigned char>(text[start]);
        const auto previous = static_cast<unsigned char>(text[start - 1]);
        if (c < 0x80 && previous < 0x80 && !(previous == '\r' && c == '\n')) break;
        ++start;
    }
    if (start >= offset) start = 0;
    const std::string_view window = text.substr(start, std::min(text.size() - start, offset - start + 64));
    BoundText bound(window);
    return bound.iterator().isBoundary(static_cast<int32_t>(offset - start));
}

std::optional<std::string_view> characterPrefixRemainder(std::string_view text, std::string_view prefix) {
    if (text.starts_with(prefix)) {
        if (!isGraphemeBoundary(text, prefix.size())) return std::nullopt;
        return text.substr(prefix.size());
    }
    if (isASCII(prefix) && isASCII(text)) return std::nullopt;
    const auto prefixBounds = boundaries(prefix);
    const auto textBounds = boundaries(text);
    std::size_t i = 0;
    for (; i + 1 < prefixBounds.size(); ++i) {
        if (i + 1 >= textBounds.size()) return std::nullopt;
        const auto a = prefix.substr(prefixBounds[i], prefixBounds[i + 1] - prefixBounds[i]);
        const auto b = text.substr(textBounds[i], textBounds[i + 1] - textBounds[i]);
        if (a != b && !canonicallyEqual(a, b)) return std::nullopt;
    }
    return text.substr(textBounds[i]);
}

}  // namespace korvel::unicode

