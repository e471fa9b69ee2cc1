#pragma once

#include <QImage>

#include <optional>

#include "Companion/CompanionDressColour.h"
#include "Companion/CompanionTarinOutfit.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"

namespace korvel {

// The sidebar's button for the default companion character: its still picture, cut from the
// companion's sprite sheet once per look and kept for the life of the process. Main thread only.
class DefaultCompanionLauncher final {
public:
    struct SidebarArtwork {
        QImage image;
        // How far to move the picture down, in units of its side, so that the visible figure sits
        // in the middle; positive when the figure's centre lies above the picture's.
        double verticalInkOffsetRatio = 0;
    };

    // The first cell of the look's idle row, from the process-wide cache (filled from
    // OskaSpriteAtlas::bundled). The dress colour counts only for `oska` and the outfit only for
    // `tarin`; other characters take `blue` and `black`. None when the atlas fails, has no idle
    // row or its cell cannot be cut; such failures are not kept, so the next call tries again.
    static std::optional<SidebarArtwork> cachedArtwork(KORVELCompanionCharacter character, CompanionDressColour dressColour,
                                                       CompanionTarinOutfit tarinOutfit);

    // (height / 2 − (top + bottom) / 2) / max(width, height), where top is the first row and
    // bottom one past the last row with ink (an alpha byte above 7). Measured only for images of
    // 1 to 512 pixels a side in the 32-bit formats with alpha (ARGB32, RGBA8888 and their
    // premultiplied forms); every other image, and one without ink, gives 0.
    static double verticalInkOffsetRatio(const QImage& image);
};

}  // namespace korvel
