/*
 * Answers what height a row has at a width, from stored measurements where it can and by
 * arithmetic where it can't. Measurements enter through store; lookUp prefers an exact width, then
 * scales the nearest one, then falls back on the text length. An entry counts only while its text
 * length equals the caller's, so both sides must count length in the same unit.
 */
#include "Views/Workspace/TranscriptHeightCache.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace korvel {

std::optional<int> TranscriptHeightCache::height(const UUID& turnID, std::size_t textLength, int width) const {
    const auto entry = entries_.find(turnID);
    if (entry == entries_.end() || entry->second.textLength != textLength) return std::nullopt;
    for (const auto& [measuredWidth, height] : entry->second.heightsByWidth) {
        if (measuredWidth == width) return height;
    }
    return std::nullopt;
}

// A new entry starts with length 0 and no heights, so it takes the same path as a changed text.
// Measuring a width again replaces its height, which keeps each width in the list once.
void TranscriptHeightCache::store(const UUID& turnID, std::size_t textLength, int width, int height) {
    Entry& entry = entries_[turnID];
    if (entry.textLength != textLength) {
        entry.textLength = textLength;
        entry.heightsByWidth.clear();
    }
    for (auto& [measuredWidth, measured] : entry.heightsByWidth) {
        if (measuredWidth == width) {
            measured = height;
            return;
        }
    }
    entry.heightsByWidth.emplace_back(width, height);
}

// With the default metrics, 300 characters at width 390 give a text width of 350, so 300 * 7 / 350
// = 6 lines and 60 + 6 * 18 = 168. Empty text still counts as one line, and the floor of 40 keeps
// the divisor positive on very narrow cards.
int TranscriptHeightCache::estimateFromLength(std::size_t textLength, int width, const Metrics& metrics) {
    const double textWidth = std::max(40, width - metrics.horizontalInset);
    const double lines = std::max(1.0, std::ceil(static_cast<double>(textLength) * metrics.averageCharacterWidth / textWidth));
    return metrics.chromeHeight + static_cast<int>(std::lround(lines * metrics.lineHeight));
}

int TranscriptHeightCache::heightOrEstimate(const UUID& turnID, std::size_t textLength, int width, const Metrics& metrics) const {
    return lookUp(turnID, textLength, width, metrics).height;
}

TranscriptHeightCache::Known TranscriptHeightCache::lookUp(const UUID& turnID, std::size_t textLength, int width, const Metrics& metrics) const {
    const auto entry = entries_.find(turnID);
    if (entry == entries_.end() || entry->second.textLength != textLength || entry->second.heightsByWidth.empty()) {
        return {estimateFromLength(textLength, width, metrics), false};
    }
    const std::vector<std::pair<int, int>>& heights = entry->second.heightsByWidth;
    // The measurement at this width, else the one at the nearest width, its text part scaled to
    // the new text width.
    auto nearest = heights.begin();
    // The list is not empty here, so nearest is valid from the start. On equal distances the width
    // stored first wins.
    for (auto at = heights.begin(); at != heights.end(); ++at) {
        if (at->first == width) return {at->second, true};
        if (std::abs(at->first - width) < std::abs(nearest->first - width)) nearest = at;
    }
    return {scaled(nearest->first, nearest->second, width, metrics), false};
}

// With the default metrics, 240 measured at width 440 has a text part of 180 over a text width of
// 400; at width 240 the text width is 200, so the result is 60 + 180 * 400 / 200 = 420.
int TranscriptHeightCache::scaled(int measuredWidth, int measuredHeight, int width, const Metrics& metrics) {
    const double fromText = std::max(40, measuredWidth - metrics.horizontalInset);
    const double toText = std::max(40, width - metrics.horizontalInset);
    const double textPart = std::max(0, measuredHeight - metrics.chromeHeight);
    return metrics.chromeHeight + static_cast<int>(std::lround(textPart * fromText / toText));
}

}  // namespace korvel
