/*
 * Maps a motion sheet to its resource name, pixel size and frame rectangles, and loads its image.
 * The name is the key for both the file lookup and the digest table, so a change to how it is
 * built must be matched in both. Frames lie in rows of eight, and the row count of 3 for a wave or
 * 8 otherwise appears in both the frame and the height calculation, which must agree.
 */
#include "Companion/CompanionMotionSheet.h"

#include <cassert>

#include "Companion/OskaSpriteAtlas.h"
#include "Companion/OskaSpriteAtlasStore.h"
#include "Companion/OskaSpriteError.h"
#include "KORVELPlatform/HashCombine.h"

namespace korvel {

CompanionUnitRect CompanionMotionSheet::frame(int index) const {
    assert(index >= 0 && index < frameCount() && "a motion sheet frame past the sheet");
    const double rows = kind == Kind::wave ? 3 : 8;
    // Rows are counted from the top while y is measured from the bottom edge. Frame 10 of a wave
    // is column 2, row 1: x 0.25, y 1 - 2/3 = 1/3, width 0.125, height 1/3.
    return {(index % 8) * 0.125, 1 - (index / 8 + 1) / rows, 0.125, 1 / rows};
}

std::string CompanionMotionSheet::resourceName() const {
    std::string base;
    switch (character) {
        case CompanionCharacter::oska: {
            std::string colourName(rawValue(colour));
            // Shifts an ASCII letter from lower to upper case, so the raw value has to begin with
            // a to z.
            colourName.front() = static_cast<char>(colourName.front() - 'a' + 'A');
            base = "NYLA-" + colourName;
            break;
        }
        case CompanionCharacter::korvel: base = "KORVEL"; break;
        case CompanionCharacter::tarin: base = tarinOutfit == CompanionTarinOutfit::white ? "TARIN-White" : "TARIN"; break;
    }
    return base + "-" + std::string(rawValue(kind));
}

std::int64_t CompanionMotionSheet::width() const { return character == CompanionCharacter::tarin ? 3072 : 1536; }

// A wave is 3 × 208 = 624 pixels high, or 1248 for `tarin`, whose frames are twice as large both
// ways.
std::int64_t CompanionMotionSheet::height() const {
    const std::int64_t rows = kind == Kind::wave ? 3 : 8;
    return rows * (character == CompanionCharacter::tarin ? 416 : 208);
}

std::shared_ptr<const CompanionSpriteImage> CompanionMotionSheet::load(const ResourceLookup& lookup,
                                                                       const CompanionSpriteDigests& digests) const {
    const std::string name = resourceName();
    const std::optional<std::filesystem::path> path = lookup(name);
    if (!path) throw OskaSpriteError(OskaSpriteError::Code::missingResource);
    const auto digest = digests.motionSheets.find(name);
    // A sheet without a listed digest is refused before its file is opened here.
    if (digest == digests.motionSheets.end()) throw OskaSpriteError(OskaSpriteError::Code::integrityMismatch);
    return OskaSpriteAtlas::loadImage(*path, digest->second, width(), height());
}

std::shared_ptr<const CompanionSpriteImage> CompanionMotionSheet::load() const {
    return load(&OskaSpriteAtlasStore::bundledResource, builtInCompanionSpriteDigests());
}

}  // namespace korvel

// Colour and outfit are mixed in for every character, even where the resource name ignores them.
std::size_t std::hash<korvel::CompanionMotionSheet>::operator()(const korvel::CompanionMotionSheet& sheet) const noexcept {
    std::size_t seed = korvel::hashCombine(0, static_cast<std::size_t>(sheet.character));
    seed = korvel::hashCombine(seed, static_cast<std::size_t>(sheet.colour));
    seed = korvel::hashCombine(seed, static_cast<std::size_t>(sheet.tarinOutfit));
    return korvel::hashCombine(seed, static_cast<std::size_t>(sheet.kind));
}
