#include "Views/Workspace/TranscriptHeightCache.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace korvel {

std::optional<int> TranscriptHeightCache::height(const UUID& turnID, std::size_t textLength, int width) const {
    const auto entry = entries_.find(turnID);
    if (entry == entries_.end() || entry->second.textLength != textLength) return std::nullopt;
    const auto found = entry->second.heightsByWidth.find(width);
    if (found == entry->second.heightsByWidth.end()) return std::nullopt;
    return found->second;
}

void TranscriptHeightCache::store(const UUID& turnID, std::size_t textLength, int width, int height) {
    Entry& entry = entries_[turnID];
    if (entry.textLength != textLength) {
        entry.textLength = textLength;
        entry.heightsByWidth.clear();
    }
    entry.heightsByWidth[width] = height;
}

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
    const std::map<int, int>& heights = entry->second.heightsByWidth;
    if (const auto exact = heights.find(width); exact != heights.end()) return {exact->second, true};
    // The measurement at the nearest width, its text part scaled to the new text width.
    auto nearest = heights.begin();
    for (auto at = heights.begin(); at != heights.end(); ++at) {
        if (std::abs(at->first - width) < std::abs(nearest->first - width)) nearest = at;
    }
    const double fromText = std::max(40, nearest->first - metrics.horizontalInset);
    const double toText = std::max(40, width - metrics.horizontalInset);
    const double textPart = std::max(0, nearest->second - metrics.chromeHeight);
    return {metrics.chromeHeight + static_cast<int>(std::lround(textPart * fromText / toText)), false};
}

}  // namespace korvel
