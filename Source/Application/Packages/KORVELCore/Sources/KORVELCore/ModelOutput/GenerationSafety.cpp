/*
 * Adds each chunk to a rolling text, trims that text to its latest graphemes, splits it into
 * normalised words and looks for repetition at its very end. The words are rebuilt on each call,
 * so the rolling text is the only state carried between chunks. Repetition that has already been
 * followed by other words is not reported.
 */
#include "KORVELCore/ModelOutput/GenerationSafety.h"

#include <algorithm>

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

bool KORVELGenerationRepetitionGuard::append(std::string_view chunk) {
    rollingText.append(chunk);
    const std::string_view kept = unicode::lastGraphemes(rollingText, maximumRollingCharacters);
    // `kept` is the tail of the text, so the size difference is the number of bytes to cut from
    // the front. The erase invalidates that view, which is not used afterwards.
    if (kept.size() != rollingText.size()) rollingText.erase(0, rollingText.size() - kept.size());

    const auto tokens = normalizedTokens(rollingText);
    // This early exit misses no phrase: the shortest case, 12 repeats of 2 words, already takes 24
    // words.
    if (tokens.size() < identicalTokenLimit) return false;
    if (identicalTrailingTokenCount(tokens) >= identicalTokenLimit) return true;
    // Starts at 2 because single words have their own, higher limit. A phrase of 6 words needs 72
    // words to trigger.
    for (std::size_t length = 2; length <= 6; ++length) {
        if (trailingSequenceRepeatCount(tokens, length) >= repeatedSequenceLimit) return true;
    }
    return false;
}

std::vector<std::string> KORVELGenerationRepetitionGuard::normalizedTokens(std::string_view text) {
    // Runs once per streamed chunk over up to 8192 characters; most output is ASCII, where
    // letters and digits are the whole story and no Unicode tables are needed.
    if (unicode::isASCII(text)) {
        std::vector<std::string> tokens;
        std::string current;
        for (const char c : text) {
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
                current.push_back(c);
            } else if (c >= 'A' && c <= 'Z') {
                current.push_back(static_cast<char>(c - 'A' + 'a'));
            } else if (!current.empty()) {
                tokens.push_back(std::move(current));
                // A moved-from string has an unspecified value, so it is cleared before the next
                // word.
                current.clear();
            }
        }
        // The text may end inside a word; the part so far counts as a token and is read again,
        // longer, with the next chunk.
        if (!current.empty()) tokens.push_back(std::move(current));
        return tokens;
    }
    // NFC after lower-casing so that canonically equivalent words compare equal as bytes.
    const std::string lowered = unicode::nfc(unicode::lowercased(text));
    std::vector<std::string> tokens;
    std::string current;
    unicode::forEachGrapheme(lowered, [&](std::string_view cluster) {
        std::size_t offset = 0;
        const char32_t first = unicode::decodeNext(cluster, offset);
        // The first code point decides for the whole cluster, so combining marks stay with their
        // letter.
        if (unicode::isAlphabetic(first) || unicode::hasNumericValue(first)) {
            current.append(cluster);
        } else if (!current.empty()) {
            tokens.push_back(std::move(current));
            current.clear();
        }
    });
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

std::size_t KORVELGenerationRepetitionGuard::identicalTrailingTokenCount(const std::vector<std::string>& tokens) {
    if (tokens.empty()) return 0;
    // Searches backwards for the first different word; the distance covered is the run. For a, b,
    // b, b it is 3, and when all words match it is the full size.
    const auto last = std::find_if(tokens.rbegin(), tokens.rend(), [&](const std::string& token) { return token != tokens.back(); });
    return static_cast<std::size_t>(last - tokens.rbegin());
}

std::size_t KORVELGenerationRepetitionGuard::trailingSequenceRepeatCount(const std::vector<std::string>& tokens,
                                                                          std::size_t sequenceLength) {
    const std::size_t n = sequenceLength;
    // Fewer than two phrases' worth of words gives 0. A zero length must stop here, or the loop
    // below would never advance.
    if (n == 0 || tokens.size() < 2 * n) return 0;
    const auto phrase = tokens.end() - static_cast<std::ptrdiff_t>(n);
    std::size_t count = 0;
    // The first window is the phrase itself, so the count starts at 1. For x, a, b, a, b and
    // length 2, two windows match and `end` drops to 1, which ends the loop before the subtraction
    // could wrap.
    for (std::size_t end = tokens.size(); end >= n; end -= n) {
        const auto window = tokens.begin() + static_cast<std::ptrdiff_t>(end - n);
        if (!std::equal(window, window + static_cast<std::ptrdiff_t>(n), phrase)) break;
        ++count;
    }
    return count;
}

}  // namespace korvel
