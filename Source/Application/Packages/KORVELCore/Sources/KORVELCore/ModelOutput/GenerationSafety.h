#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Watches the text a Local model streams and says when it has fallen into a loop: one word over
// and over, or one short phrase (2 to 6 words) repeated back to back. Works on text alone; one
// guard per generation, used by one task at a time.
struct KORVELGenerationRepetitionGuard {
    static constexpr std::size_t maximumRollingCharacters = 8192;
    static constexpr std::size_t identicalTokenLimit = 24;
    static constexpr std::size_t repeatedSequenceLimit = 12;

    // The latest output, at most `maximumRollingCharacters` user-perceived characters.
    std::string rollingText;

    // Adds one decoded chunk; true when the output is now repetitive.
    bool append(std::string_view chunk);

    // Lower-cased words and numbers of `text`; everything else separates them.
    static std::vector<std::string> normalizedTokens(std::string_view text);
    static std::size_t identicalTrailingTokenCount(const std::vector<std::string>& tokens);
    static std::size_t trailingSequenceRepeatCount(const std::vector<std::string>& tokens, std::size_t sequenceLength);
};

}  // namespace korvel
