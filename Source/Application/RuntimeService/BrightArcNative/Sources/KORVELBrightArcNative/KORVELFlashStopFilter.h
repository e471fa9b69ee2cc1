#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::brightarc {

// Watches a request's output text for its stop strings. Text is released as soon as it cannot
// begin a stop string; a tail that still might is held back; at the first match the text is cut
// just before the stop string and everything after is dropped. Released bytes are decoded as
// UTF-8 with invalid sequences replaced. One per request, used by the task that runs it.
class KORVELFlashStopFilter final {
public:
    // One stop string matched byte by byte (Knuth–Morris–Pratt).
    struct Pattern {
        explicit Pattern(std::string_view text);

        std::string bytes;                // never empty
        std::vector<std::size_t> prefix;  // failure table: longest proper border of bytes[0…i]
        std::size_t matched = 0;          // leading bytes matched by the tail of the text so far

        // Feeds one byte; true when the whole stop string has just been matched.
        bool consume(char byte);
    };

    // Empty stop strings are ignored.
    explicit KORVELFlashStopFilter(const std::vector<std::string>& stops);

    // The text that may be released now; `final` on the last call of a generation releases what
    // is held back.
    std::string append(std::string_view text, bool final);

    bool stopped() const { return stopped_; }
    const std::vector<Pattern>& patterns() const { return patterns_; }

private:
    std::vector<Pattern> patterns_;
    std::string pending_;
    bool stopped_ = false;
};

}  // namespace korvel::brightarc
