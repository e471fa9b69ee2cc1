#pragma once

#include <functional>
#include <optional>

#include "Companion/CompanionDressColour.h"
#include "Companion/CompanionTarinOutfit.h"
#include "Companion/OskaSpriteAtlas.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "Views/Workspace/DefaultCompanionLauncher.h"

namespace korvel {

class CompanionMotionCache;
class CompanionShortcutManager;
class NYLAMouthFrameCache;

// What the Companion settings page reads from the desktop, each replaceable by a test.
struct CompanionSettingsEnvironment {
    using AtlasSource = std::function<OskaSpriteAtlas::Outcome(KORVELCompanionCharacter, CompanionDressColour, CompanionTarinOutfit)>;

    // The desktop's animations-off setting, as the workspace window reads it; none: Qt's general
    // UI effects turned off.
    std::function<bool()> reduceMotion;
    // None: OskaSpriteAtlas::bundled.
    AtlasSource atlas;
    // The previews' pictures; none: the launcher's cached artwork.
    DefaultCompanionLauncher::ArtworkSource artwork;
    // The clock of the previews' live sprites; none: the workspace's main executor. Their
    // caches, none: the process-wide ones.
    Executor* spriteClock = nullptr;
    CompanionMotionCache* spriteMotionCache = nullptr;
    NYLAMouthFrameCache* spriteMouthFrames = nullptr;
    // None: CompanionShortcutManager::shared().
    CompanionShortcutManager* shortcuts = nullptr;
};

}  // namespace korvel
