#include "Views/Workspace/CompanionLauncherArtworkCache.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

namespace korvel {

namespace {

struct Look {
    KORVELCompanionCharacter character;
    CompanionDressColour dressColour;
    CompanionTarinOutfit tarinOutfit;
};

Look normalised(KORVELCompanionCharacter character, CompanionDressColour dressColour, CompanionTarinOutfit tarinOutfit) {
    return {character, character == KORVELCompanionCharacter::oska ? dressColour : CompanionDressColour::blue,
            character == KORVELCompanionCharacter::tarin ? tarinOutfit : CompanionTarinOutfit::black};
}

// The sheet as an image of its own (a deep copy); null when its figures do not describe its bytes.
QImage sheetImage(const OskaSpriteSheetImage& sheet) {
    if (sheet.width < 1 || sheet.height < 1 || sheet.width > INT_MAX / 4 || sheet.height > INT_MAX) return {};
    if (sheet.bytesPerRow < 4 * sheet.width) return {};
    const auto rowBytes = static_cast<std::size_t>(4 * sheet.width);
    const auto stride = static_cast<std::size_t>(sheet.bytesPerRow);
    const auto rows = static_cast<std::size_t>(sheet.height);
    if (stride > (SIZE_MAX - rowBytes) / rows) return {};
    if (sheet.pixels.size() < (rows - 1) * stride + rowBytes) return {};
    QImage image(static_cast<int>(sheet.width), static_cast<int>(sheet.height), QImage::Format_RGBA8888);
    if (image.isNull()) return {};
    for (std::size_t row = 0; row < rows; ++row) {
        std::memcpy(image.scanLine(static_cast<int>(row)), sheet.pixels.data() + row * stride, rowBytes);
    }
    return image;
}

// The first cell of `row`; null unless the whole cell lies inside the sheet.
QImage firstCell(const QImage& sheet, const OskaSpriteManifest& manifest, std::int64_t row) {
    const std::int64_t width = manifest.cellWidth;
    const std::int64_t height = manifest.cellHeight;
    if (sheet.isNull() || width < 1 || height < 1 || row < 0) return {};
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
    const QImage cell = firstCell(sheetImage(atlas.value()->image), manifest, idle->second.row);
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
