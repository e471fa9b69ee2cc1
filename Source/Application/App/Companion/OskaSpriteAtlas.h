#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "Companion/CompanionDressColour.h"
#include "Companion/CompanionSpriteImage.h"
#include "Companion/CompanionTarinOutfit.h"
#include "Companion/OskaSpriteFailure.h"
#include "Companion/OskaSpriteManifest.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "KORVELPlatform/Result.h"

namespace korvel {

// The companion's verified sprite sheet of one look and its manifest. Made only by the loaders
// and never changed afterwards.
struct OskaSpriteAtlas {
    std::shared_ptr<const CompanionSpriteImage> image;
    OskaSpriteManifest manifest;

    using Outcome = Result<std::shared_ptr<const OskaSpriteAtlas>, OskaSpriteFailure>;

    // The bundled atlas of the look, from the process-wide OskaSpriteAtlasStore: loaded once,
    // kept with its failure for the life of the process. Main thread only.
    static Outcome bundled(KORVELCompanionCharacter character, CompanionDressColour dressColour, CompanionTarinOutfit tarinOutfit);

    // Reads `path` on one descriptor (no link followed, a FIFO never waits), refuses anything but a
    // regular file of 1…8,388,608 bytes (`invalidData`), checks that its SHA-256 is exactly
    // `expectedSHA256` (`integrityMismatch`) and decodes the one PNG image of exactly `width` ×
    // `height` (`invalidData`). Throws OskaSpriteError, or FileError for any other failure of the
    // system (a missing file among them). Any thread; no shared state.
    static std::shared_ptr<const CompanionSpriteImage> loadImage(const std::filesystem::path& path, std::string_view expectedSHA256,
                                                                 std::int64_t width, std::int64_t height);

    // The largest sheet file loadImage reads.
    static constexpr std::uint64_t maximumFileBytes = 8'388'608;
};

}  // namespace korvel
