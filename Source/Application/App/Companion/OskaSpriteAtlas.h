#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Companion/CompanionAnimation.h"
#include "Companion/CompanionDressColour.h"
#include "Companion/CompanionTarinOutfit.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "KORVELPlatform/Error.h"
#include "KORVELPlatform/Result.h"

namespace korvel {

// Where one animation sits in a sprite sheet.
struct OskaSpriteSequence {
    std::int64_t row = 0;  // the sheet row, counted from the top

    friend bool operator==(const OskaSpriteSequence&, const OskaSpriteSequence&) = default;
};

// The layout of a sprite sheet: equal cells, one row per animation.
struct OskaSpriteManifest {
    std::int64_t cellWidth = 0;   // pixels
    std::int64_t cellHeight = 0;  // pixels
    std::map<CompanionAnimation, OskaSpriteSequence> sequences;

    friend bool operator==(const OskaSpriteManifest&, const OskaSpriteManifest&) = default;
};

// A whole sprite sheet as pixels: rows from the top, `bytesPerRow` apart, four bytes a pixel in
// the order red, green, blue, alpha, with straight (not premultiplied) alpha.
struct OskaSpriteSheetImage {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t bytesPerRow = 0;
    std::vector<std::uint8_t> pixels;

    friend bool operator==(const OskaSpriteSheetImage&, const OskaSpriteSheetImage&) = default;
};

// Why no sprite atlas could be given. No text of its own.
class OskaSpriteAtlasError final : public Error {
public:
    enum class Code { sheetUnavailable };

    explicit OskaSpriteAtlasError(Code code) : code_(code) {}
    Code code() const { return code_; }
    std::string description() const override;

    friend bool operator==(const OskaSpriteAtlasError& a, const OskaSpriteAtlasError& b) { return a.code_ == b.code_; }

private:
    Code code_;
};

// The companion's sprite sheet of one look and its manifest. Main thread only.
struct OskaSpriteAtlas {
    OskaSpriteSheetImage image;
    OskaSpriteManifest manifest;

    using Outcome = Result<std::shared_ptr<const OskaSpriteAtlas>, OskaSpriteAtlasError>;

    // The bundled atlas of the look: loaded from the application's resources, checked and kept.
    // This build bundles no sprite sheets, so every look answers `sheetUnavailable`.
    static Outcome bundled(KORVELCompanionCharacter character, CompanionDressColour dressColour, CompanionTarinOutfit tarinOutfit);
};

}  // namespace korvel
