/*
 * Supplies two sheet layouts, checks a layout before loading, and converts its cells into
 * rectangles and its durations into key times. Rectangles are fractions of the sheet measured from
 * the bottom, while rows count from the top, so each vertical position is flipped. The two layouts
 * share one sequence table and differ only in pixel sizes. The query methods do not call validate;
 * they guard their own divisions and return an empty result instead of throwing.
 */
#include "Companion/OskaSpriteManifest.h"

#include "Companion/OskaSpriteError.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel {

namespace {

std::map<CompanionAnimation, OskaSpriteSequence> standardSequences() {
    using A = CompanionAnimation;
    // Each entry is a row followed by its frame durations, and the number of durations is the
    // frame count: idle has six frames lasting 1100 ms in total.
    return {
        {A::idle, {0, {280, 110, 110, 140, 140, 320}}},
        {A::runningRight, {1, {120, 120, 120, 120, 120, 120, 120, 220}}},
        {A::runningLeft, {2, {120, 120, 120, 120, 120, 120, 120, 220}}},
        {A::waving, {3, {140, 140, 140, 280}}},
        {A::jumping, {4, {140, 140, 140, 140, 280}}},
        {A::failed, {5, {140, 140, 140, 140, 140, 140, 140, 240}}},
        {A::waiting, {6, {150, 150, 150, 150, 150, 260}}},
        {A::working, {7, {120, 120, 120, 120, 120, 220}}},
        {A::review, {8, {150, 150, 150, 150, 150, 280}}},
    };
}

[[noreturn]] void invalid() { throw OskaSpriteError(OskaSpriteError::Code::invalidManifest); }

}  // namespace

const OskaSpriteManifest& OskaSpriteManifest::bundled() {
    static const OskaSpriteManifest manifest{1536, 2288, 8, 11, 192, 208, standardSequences()};
    return manifest;
}

const OskaSpriteManifest& OskaSpriteManifest::tarinRetina() {
    static const OskaSpriteManifest manifest{3072, 4576, 8, 11, 384, 416, standardSequences()};
    return manifest;
}

void OskaSpriteManifest::validate() const {
    if (width < 1) invalid();
    // An overflowing product yields no value and counts as out of bounds. The standard sheet has
    // 3,514,368 pixels and fits; the double-resolution one has 14,057,472 and passes only by being
    // equal to tarinRetina in every field, sequences included.
    const std::optional<std::int64_t> pixels = checkedMultiply(width, height);
    const bool sizeWithinBound = pixels && *pixels <= 4'194'304 && width <= 4096 && height >= 1 && height <= 4096;
    if (!sizeWithinBound && *this != tarinRetina()) invalid();
    if (columns < 1 || columns > 16 || rows < 1 || rows > 16) invalid();
    if (cellWidth < 1 || width != columns * cellWidth || cellWidth > 512) invalid();
    if (cellHeight < 1 || cellHeight > 512 || height != rows * cellHeight) invalid();
    // Equal counts together with the presence of every listed animation leave no room for an extra
    // key.
    if (sequences.size() != CompanionAnimations::allCases.size()) invalid();
    for (const CompanionAnimation animation : CompanionAnimations::allCases) {
        if (!sequences.contains(animation)) invalid();
    }
    for (const auto& [animation, sequence] : sequences) {
        if (sequence.row < 0 || sequence.row >= rows) invalid();
        const auto count = static_cast<std::int64_t>(sequence.durationsMilliseconds.size());
        // Frame j sits in column j, so a longer sequence would run off the right edge of the
        // sheet.
        if (count < 1 || count > columns) invalid();
        for (const std::int64_t duration : sequence.durationsMilliseconds) {
            if (duration < 50 || duration > 1000) invalid();
        }
    }
}

std::vector<CompanionUnitRect> OskaSpriteManifest::frames(CompanionAnimation animation) const {
    const auto found = sequences.find(animation);
    if (found == sequences.end() || columns < 1 || rows < 1) return {};
    const double r = static_cast<double>(found->second.row);
    const double rowCount = static_cast<double>(rows);
    const double columnCount = static_cast<double>(columns);
    std::vector<CompanionUnitRect> result;
    result.reserve(found->second.durationsMilliseconds.size());
    for (std::size_t j = 0; j < found->second.durationsMilliseconds.size(); ++j) {
        // For idle (row 0) on the 8 by 11 sheet, frame 2 starts at x = 2/8 = 0.25 and y = 1 -
        // 1/11, about 0.909, which is the top row.
        result.push_back({static_cast<double>(j) / columnCount, 1 - (r + 1) / rowCount, 1 / columnCount, 1 / rowCount});
    }
    return result;
}

std::vector<double> OskaSpriteManifest::keyTimes(CompanionAnimation animation) const {
    const auto found = sequences.find(animation);
    if (found == sequences.end()) return {};
    const std::vector<std::int64_t>& durations = found->second.durationsMilliseconds;
    std::int64_t total = 0;
    for (const std::int64_t duration : durations) {
        // The second loop goes through the same partial sums, so checking for overflow here covers
        // it too.
        const auto sum = checkedAdd(total, duration);
        if (!sum) return {};
        total = *sum;
    }
    // There is one more time than there are durations: waving (140, 140, 140, 280; total 700)
    // gives 0, 0.2, 0.4, 0.6, 1.
    std::vector<double> result{0};
    std::int64_t running = 0;
    for (std::size_t index = 0; index < durations.size(); ++index) {
        running += durations[index];
        // The last entry is exactly 1, whatever the division rounds to.
        result.push_back(index + 1 == durations.size() ? 1.0 : static_cast<double>(running) / static_cast<double>(total));
    }
    return result;
}

std::optional<CompanionUnitRect> OskaSpriteManifest::lookFrame(int direction) const {
    if (columns != 8 || rows < 11 || direction < 0 || direction > 15) return std::nullopt;
    const double rowCount = static_cast<double>(rows);
    // Integer division picks the row: directions 0 to 7 use row 9, and 8 to 15 use row 10.
    // Direction 10 on 11 rows gives x = 0.25 and y = 1 - 11/11 = 0. The constant 0.125 is one
    // column of eight, hence the check on columns.
    return CompanionUnitRect{(direction % 8) * 0.125, 1 - (10 + direction / 8) / rowCount, 0.125, 1 / rowCount};
}

std::optional<CompanionUnitRect> OskaSpriteManifest::listeningFrame() const {
    // This repeats lookFrame's own sheet condition, so the call always yields a cell.
    if (columns == 8 && rows >= 11) return lookFrame(1);
    const std::vector<CompanionUnitRect> idle = frames(CompanionAnimation::idle);
    if (idle.empty()) return std::nullopt;
    return idle.front();
}

}  // namespace korvel
