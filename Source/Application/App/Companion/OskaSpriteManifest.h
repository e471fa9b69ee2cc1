#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "Companion/CompanionAnimation.h"
#include "Companion/CompanionUnitRect.h"

namespace korvel {

// Where one animation sits in a sprite sheet: its row (from the top, from 0) and how long each of
// its frames shows, in milliseconds; frame j is the cell in column j.
struct OskaSpriteSequence {
    std::int64_t row = 0;
    std::vector<std::int64_t> durationsMilliseconds;

    friend bool operator==(const OskaSpriteSequence&, const OskaSpriteSequence&) = default;
};

// The layout of a sprite sheet: `columns` × `rows` equal cells, one row per animation, and the
// look directions in rows 9 and 10. A plain value; any thread.
struct OskaSpriteManifest {
    using Sequence = OskaSpriteSequence;

    std::int64_t width = 0;   // pixels
    std::int64_t height = 0;  // pixels
    std::int64_t columns = 0;
    std::int64_t rows = 0;
    std::int64_t cellWidth = 0;   // pixels
    std::int64_t cellHeight = 0;  // pixels
    std::map<CompanionAnimation, Sequence> sequences;

    friend bool operator==(const OskaSpriteManifest&, const OskaSpriteManifest&) = default;

    // The standard sheet: 1536 × 2288, 8 × 11 cells of 192 × 208.
    static const OskaSpriteManifest& bundled();
    // The same layout at double resolution (3072 × 4576, cells of 384 × 416).
    static const OskaSpriteManifest& tarinRetina();

    // Throws OskaSpriteError(invalidManifest) unless the layout is one the atlas may load: at most
    // 4,194,304 pixels (or exactly `tarinRetina`), sizes that are whole cells, all nine animations,
    // each inside the sheet with 1…`columns` frames of 50…1000 ms.
    void validate() const;

    // One rectangle per frame, in play order; empty without a sequence.
    std::vector<CompanionUnitRect> frames(CompanionAnimation animation) const;
    // 0, then each running sum of the durations over their total (the last is 1); [0] for a
    // sequence without durations, empty without a sequence or when the sum overflows.
    std::vector<double> keyTimes(CompanionAnimation animation) const;
    // Directions 0–15 on a sheet of 8 columns and at least 11 rows; none otherwise.
    std::optional<CompanionUnitRect> lookFrame(int direction) const;
    // Look direction 1's cell on such a sheet, else the first `idle` frame, else none.
    std::optional<CompanionUnitRect> listeningFrame() const;
};

}  // namespace korvel
