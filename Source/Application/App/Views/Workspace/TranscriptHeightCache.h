#pragma once

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The measured heights of transcript rows, keyed by turn, text length and width, so that rows
// outside the laid-out window keep a height without being built. A turn whose text length
// changed forgets its measurements. Rows never measured at a width are estimated: from a
// measurement of the same text at another width, its text part scaled by the ratio of the text
// widths, else from the text length alone. Plain value; any one thread.
class TranscriptHeightCache final {
public:
    // How a card's height splits into fixed parts and wrapped text, for estimates.
    struct Metrics {
        int chromeHeight = 60;      // everything but the message text
        int horizontalInset = 40;   // card width minus the text's width
        double lineHeight = 18;
        double averageCharacterWidth = 7;
    };

    std::optional<int> height(const UUID& turnID, std::size_t textLength, int width) const;
    void store(const UUID& turnID, std::size_t textLength, int width, int height);
    // The measured height, else the estimate.
    int heightOrEstimate(const UUID& turnID, std::size_t textLength, int width, const Metrics& metrics) const;
    // The same with whether it was measured, in one look-up.
    struct Known {
        int height = 0;
        bool measured = false;
    };
    Known lookUp(const UUID& turnID, std::size_t textLength, int width, const Metrics& metrics) const;
    static int estimateFromLength(std::size_t textLength, int width, const Metrics& metrics);
    // A height measured at `measuredWidth`, its text part scaled to the text width at `width`.
    static int scaled(int measuredWidth, int measuredHeight, int width, const Metrics& metrics);
    void forget(const UUID& turnID) { entries_.erase(turnID); }
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::size_t textLength = 0;
        // (width, height), a few at most: kept flat, as every row is looked up on each new width.
        std::vector<std::pair<int, int>> heightsByWidth;
    };
    std::unordered_map<UUID, Entry> entries_;
};

}  // namespace korvel
