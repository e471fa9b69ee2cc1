#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Companion/CompanionCharacter.h"
#include "Companion/CompanionDressColour.h"
#include "Companion/CompanionSpriteDigests.h"
#include "Companion/CompanionSpriteImage.h"
#include "Companion/CompanionTarinOutfit.h"
#include "Companion/CompanionUnitRect.h"
#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// One of the two extra sheets of a look: a wave (3 rows, 24 frames) or a gaze (8 rows, 64
// frames, frame i looking towards 5.625° × i), 8 columns of 192 × 208 cells (384 × 416 for
// `tarin`). Keyed by all four fields, so `korvel` sheets that differ only in colour are distinct.
struct CompanionMotionSheet {
    enum class Kind { wave, gaze };

    CompanionCharacter character = CompanionCharacter::oska;
    CompanionDressColour colour = CompanionDressColour::blue;
    CompanionTarinOutfit tarinOutfit = CompanionTarinOutfit::black;
    Kind kind = Kind::wave;

    friend bool operator==(const CompanionMotionSheet&, const CompanionMotionSheet&) = default;
    friend auto operator<=>(const CompanionMotionSheet&, const CompanionMotionSheet&) = default;

    int frameCount() const { return kind == Kind::wave ? 24 : 64; }
    // Frame `index` (below `frameCount()`, asserted) as a unit rectangle of the sheet.
    CompanionUnitRect frame(int index) const;
    // "NYLA-<Colour>", "KORVEL" or "TARIN"/"TARIN-White", a hyphen and "Wave" or "Gaze".
    std::string resourceName() const;
    std::int64_t width() const;
    std::int64_t height() const;

    // The sheet file of a resource name, or none when it is not shipped.
    using ResourceLookup = std::function<std::optional<std::filesystem::path>(std::string_view name)>;
    // Reads the sheet through OskaSpriteAtlas::loadImage: no file is `missingResource`, a name
    // without a digest `integrityMismatch`. Throws OskaSpriteError or FileError. Any thread.
    std::shared_ptr<const CompanionSpriteImage> load(const ResourceLookup& lookup, const CompanionSpriteDigests& digests) const;
    // The same over the bundled resources and the built-in digests.
    std::shared_ptr<const CompanionSpriteImage> load() const;
};

template <>
struct EnumCoding<CompanionMotionSheet::Kind> {
    using K = CompanionMotionSheet::Kind;
    static constexpr std::array<std::pair<K, std::string_view>, 2> cases{{{K::wave, "Wave"}, {K::gaze, "Gaze"}}};
};

}  // namespace korvel

template <>
struct std::hash<korvel::CompanionMotionSheet> {
    std::size_t operator()(const korvel::CompanionMotionSheet& sheet) const noexcept;
};
