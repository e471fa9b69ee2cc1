/*
 * Builds a reproducible list of distinct byte strings. The single bytes go in first, then a
 * generator with a fixed seed draws one kind of token after another until the list is long enough.
 * Every candidate passes through the same filter, which keeps the order of first appearance.
 */
#include "KORVELModelFixtures/SyntheticVocabulary.h"

#include "KORVELPlatform/UTF8.h"

#include <random>
#include <unordered_set>

namespace korvel::models::fixtures {

std::vector<std::string> syntheticVocabulary(std::size_t size) {
    std::mt19937_64 random(20261217);
    std::vector<std::string> tokens;
    std::unordered_set<std::string> seen;
    auto add = [&](std::string token) {
        if (!token.empty() && seen.insert(token).second) tokens.push_back(std::move(token));
    };
    // These are added whatever the size, so a size below 256 still returns 256 tokens.
    for (int b = 0; b < 256; ++b) add(std::string(1, static_cast<char>(b)));
    const std::vector<std::string> punctuation = {"\"", ":", ",", "{", "}", "[", "]", " ", "\n", "\t", "\\",
                                                  "\":", "\",", "{\"", "\"}", "},", "],", "\":\"", "\":{\"",
                                                  "\":[", ": ", ", ", "true", "false", "null", "\\n", "\\\""};
    // A plain modulo keeps the list the same on every standard library; the results of
    // std::uniform_int_distribution differ between them.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    // Repeats do not grow the list: a drawn "7" is already there as a single byte, so the loop
    // draws again.
    while (tokens.size() < size) {
        const std::size_t kind = pick(100);
        std::string token;
        if (kind < 55) {
            if (pick(2) == 0) token += ' ';
            const std::size_t length = 2 + pick(9);
            for (std::size_t i = 0; i < length; ++i) token += static_cast<char>('a' + pick(26));
            // The index skips the optional space: " abc" has size 4 and length 3, so index 1 is
            // capitalised.
            if (pick(5) == 0) token[token.size() - length] = static_cast<char>('A' + pick(26));
        } else if (kind < 60) {
            const std::size_t length = 1 + pick(3);
            for (std::size_t i = 0; i < length; ++i) token += static_cast<char>('0' + pick(10));
        } else if (kind < 68) {
            const std::size_t parts = 1 + pick(3);
            for (std::size_t i = 0; i < parts; ++i) token += punctuation[pick(punctuation.size())];
        } else if (kind < 72) {
            token += pick(2) == 0 ? "\n" : "";
            token += std::string(1 + pick(16), ' ');
        } else if (kind < 90) {
            const std::size_t length = 1 + pick(3);
            for (std::size_t i = 0; i < length; ++i) {
                // No range touches the surrogates 0xD800 to 0xDFFF, which UTF-8 cannot encode.
                const char32_t ranges[][2] = {{0xC0, 0x24F}, {0x370, 0x3FF}, {0x400, 0x4FF}, {0x4E00, 0x9FFF},
                                              {0x3040, 0x30FF}, {0xAC00, 0xD7A3}, {0x1F300, 0x1FAFF}};
                const auto& range = ranges[pick(7)];
                utf8::appendUTF8(token, range[0] + static_cast<char32_t>(pick(range[1] - range[0] + 1)));
            }
        } else {
            const std::size_t length = 2 + pick(5);
            for (std::size_t i = 0; i < length; ++i) token += static_cast<char>(pick(256));
        }
        add(std::move(token));
    }
    return tokens;
}

}  // namespace korvel::models::fixtures
