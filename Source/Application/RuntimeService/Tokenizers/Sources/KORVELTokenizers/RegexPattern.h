#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A compiled tokenizer regular expression (PCRE2, UTF-8 with Unicode properties, JIT where
// available). Tokenizer files write their patterns for Oniguruma; the subset real files use
// (\p{..} classes, \s, case-insensitive groups, look-ahead) means the same in PCRE2.
// Immutable after construction; matching is safe from several threads at once.
namespace korvel::tokenizers {

class RegexPattern final {
public:
    // Throws KORVELTokenizerError (invalidConfiguration) when the pattern does not compile.
    explicit RegexPattern(std::string_view pattern);
    ~RegexPattern();
    RegexPattern(const RegexPattern&) = delete;
    RegexPattern& operator=(const RegexPattern&) = delete;

    // Calls `onMatch(start, end)` for every non-overlapping, non-empty match in `text`, left to
    // right. `text` must be valid UTF-8.
    template <typename F>
    void forEachMatch(std::string_view text, F&& onMatch) const {
        std::size_t position = 0;
        std::pair<std::size_t, std::size_t> match;
        while (position <= text.size() && next(text, position, match)) {
            if (match.second > match.first) onMatch(match.first, match.second);
            position = match.second > match.first ? match.second : advancePastEmpty(text, match.first);
        }
    }

private:
    bool next(std::string_view text, std::size_t start, std::pair<std::size_t, std::size_t>& match) const;
    static std::size_t advancePastEmpty(std::string_view text, std::size_t position);
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

}  // namespace korvel::tokenizers
