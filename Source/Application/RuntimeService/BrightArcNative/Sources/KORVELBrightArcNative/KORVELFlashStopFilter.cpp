/*
 * Feeds each new byte of the output to one matcher per stop string and keeps in pending_ the tail
 * that may still turn into one. Matchers and pending_ persist between append calls, so a stop
 * string split over several calls is still found. After a match, append returns nothing more.
 */
#include "KORVELBrightArcNative/KORVELFlashStopFilter.h"

#include <algorithm>

#include "KORVELPlatform/UTF8.h"

namespace korvel::brightarc {

KORVELFlashStopFilter::Pattern::Pattern(std::string_view text) : bytes(text), prefix(text.size(), 0) {
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        // Each border is extended from the one before it; "abab" gives 0, 0, 1, 2.
        std::size_t k = prefix[i - 1];
        while (k > 0 && bytes[i] != bytes[k]) k = prefix[k - 1];
        prefix[i] = bytes[i] == bytes[k] ? k + 1 : k;
    }
}

bool KORVELFlashStopFilter::Pattern::consume(char byte) {
    // After a whole match, go on from its longest border.
    if (matched == bytes.size()) matched = prefix[matched - 1];
    std::size_t i = matched;
    while (i > 0) {
        if (byte == bytes[i]) {
            matched = i + 1;
            return matched == bytes.size();
        }
        i = prefix[i - 1];
        matched = i;
    }
    matched = byte == bytes[0] ? 1 : 0;
    return matched == bytes.size();
}

KORVELFlashStopFilter::KORVELFlashStopFilter(const std::vector<std::string>& stops) {
    for (const std::string& stop : stops) {
        if (!stop.empty()) patterns_.emplace_back(stop);
    }
}

std::string KORVELFlashStopFilter::append(std::string_view text, bool final) {
    if (stopped_) return {};
    if (patterns_.empty()) return std::string(text);
    const std::size_t start = pending_.size();
    pending_.append(text);
    // Bytes before start were consumed by earlier calls; feeding them twice would falsify the
    // matched counts.
    for (std::size_t position = start; position < pending_.size(); ++position) {
        std::size_t best = 0;
        for (Pattern& pattern : patterns_) {
            // When several stop strings end on the same byte, the longest starts earliest and
            // decides the cut: with "ab" and "b", "xab" releases "x".
            if (pattern.consume(pending_[position])) best = std::max(best, pattern.bytes.size());
        }
        if (best > 0) {
            std::string released = utf8::lossyUTF8(std::string_view(pending_).substr(0, position + 1 - best));
            pending_.clear();
            stopped_ = true;
            return released;
        }
    }
    std::size_t held = 0;
    if (!final) {
        for (const Pattern& pattern : patterns_) held = std::max(held, pattern.matched);
    }
    // Capped so that the subtraction below cannot wrap.
    held = std::min(held, pending_.size());
    std::string released = utf8::lossyUTF8(std::string_view(pending_).substr(0, pending_.size() - held));
    pending_.erase(0, pending_.size() - held);
    return released;
}

}  // namespace korvel::brightarc
