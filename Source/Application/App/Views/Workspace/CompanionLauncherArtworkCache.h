#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Companion/OskaSpriteAtlas.h"
#include "Views/Workspace/DefaultCompanionLauncher.h"

namespace korvel {

// The launcher's artwork by look, cut from the atlases a source gives. The launcher uses the
// process-wide instance over the bundled atlases; tests make their own over a scripted source.
// Entries are added once per look and never removed; failures are never kept. Main thread only.
class CompanionLauncherArtworkCache final {
public:
    using AtlasSource =
        std::function<OskaSpriteAtlas::Outcome(KORVELCompanionCharacter, CompanionDressColour, CompanionTarinOutfit)>;
    using SidebarArtwork = DefaultCompanionLauncher::SidebarArtwork;

    explicit CompanionLauncherArtworkCache(AtlasSource source);

    // See DefaultCompanionLauncher::cachedArtwork.
    std::optional<SidebarArtwork> artwork(KORVELCompanionCharacter character, CompanionDressColour dressColour,
                                          CompanionTarinOutfit tarinOutfit);

    // The look's key: the character's raw name, ":", the dress colour's, ":", the outfit's,
    // after the look is normalised ("korvel:blue:black").
    static std::string key(KORVELCompanionCharacter character, CompanionDressColour dressColour, CompanionTarinOutfit tarinOutfit);

    std::size_t count() const { return artworkByCharacter_.size(); }

    // Over OskaSpriteAtlas::bundled; made on first use.
    static CompanionLauncherArtworkCache& shared();

private:
    AtlasSource source_;
    std::map<std::string, SidebarArtwork> artworkByCharacter_;
};

}  // namespace korvel
