/*
 * Cuts the first idle cell out of a companion's sprite sheet, pairs it with its vertical ink
 * offset and keeps the pair in a map under the look's key. A request tries the map first; on a
 * miss it goes through the atlas source, the manifest's idle sequence and the cell cut. A failure
 * at one of these steps returns nullopt and leaves the map untouched, so the next request asks the
 * source again.
 */
#include "Views/Workspace/CompanionLauncherArtworkCache.h"

#include <cstdint>
#include <utility>

#include "Views/Companion/CompanionSpriteQImage.h"

namespace korvel {

namespace {

struct Look {
    KORVELCompanionCharacter character;
    CompanionDressColour dressColour;
    CompanionTarinOutfit tarinOutfit;
};

// The dress colour counts for oska and the outfit for tarin; elsewhere they become blue and black.
// Looks that differ just in an ignored choice so share one key, one atlas request and one entry.
Look normalised(KORVELCompanionCharacter character, CompanionDressColour dressColour, CompanionTarinOutfit tarinOutfit) {
    return {character, character == KORVELCompanionCharacter::oska ? dressColour : CompanionDressColour::blue,
            character == KORVELCompanionCharacter::tarin ? tarinOutfit : CompanionTarinOutfit::black};
}

// The first cell of `row`; null unless the whole cell lies inside the sheet.
QImage firstCell(const QImage& sheet, const OskaSpriteManifest& manifest, std::int64_t row) {
    const std::int64_t width = manifest.cellWidth;
    const std::int64_t height = manifest.cellHeight;
    if (sheet.isNull() || width < 1 || height < 1 || row < 0) return {};
    // Dividing, instead of multiplying row by height, keeps a huge row from overflowing. A sheet
    // 1000 high with cells 200 high gives (1000 - 200) / 200 = 4, so rows 0 to 4 pass and row 5
    // yields a null image.
    if (width > sheet.width() || height > sheet.height() || row > (sheet.height() - height) / height) return {};
    return sheet.copy(0, static_cast<int>(row * height), static_cast<int>(width), static_cast<int>(height));
}

}  // namespace

CompanionLauncherArtworkCache::CompanionLauncherArtworkCache(AtlasSource source) : source_(std::move(source)) {}

std::string CompanionLauncherArtworkCache::key(KORVELCompanionCharacter character, CompanionDressColour dressColour,
                                               CompanionTarinOutfit tarinOutfit) {
    const Look look = normalised(character, dressColour, tarinOutfit);
    return std::string(rawValue(look.character)) + ":" + std::string(rawValue(look.dressColour)) + ":" +
           std::string(rawValue(look.tarinOutfit));
}

std::optional<CompanionLauncherArtworkCache::SidebarArtwork> CompanionLauncherArtworkCache::artwork(
    KORVELCompanionCharacter character, CompanionDressColour dressColour, CompanionTarinOutfit tarinOutfit) {
    const std::string lookKey = key(character, dressColour, tarinOutfit);
    if (const auto found = artworkByCharacter_.find(lookKey); found != artworkByCharacter_.end()) return found->second;

    const Look look = normalised(character, dressColour, tarinOutfit);
    const OskaSpriteAtlas::Outcome atlas = source_(look.character, look.dressColour, look.tarinOutfit);
    if (!atlas.ok() || atlas.value() == nullptr) return std::nullopt;
    const OskaSpriteManifest& manifest = atlas.value()->manifest;
    const auto idle = manifest.sequences.find(CompanionAnimation::idle);
    if (idle == manifest.sequences.end()) return std::nullopt;
    const QImage cell = firstCell(companionSpriteQImage(atlas.value()->image), manifest, idle->second.row);
    if (cell.isNull()) return std::nullopt;

    SidebarArtwork artwork{cell, DefaultCompanionLauncher::verticalInkOffsetRatio(cell)};
    artworkByCharacter_.emplace(lookKey, artwork);
    return artwork;
}

CompanionLauncherArtworkCache& CompanionLauncherArtworkCache::shared() {
    static CompanionLauncherArtworkCache cache(&OskaSpriteAtlas::bundled);
    return cache;
}

}  // namespace korvel
