#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "Companion/CompanionSpriteDigests.h"
#include "Companion/OskaSpriteAtlas.h"
#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

// The atlases of every look, each built once on first use and kept, failure included, for the
// store's life; nothing is retried. The four fixed sheets ("OSKA", "KORVEL", "TARIN",
// "TARIN-White") are built exactly once even when first asked for from several threads; the dress
// variants belong to the main thread (the given executor, or else the thread that first asks).
// `OskaSpriteAtlas::bundled` answers from the process-wide store; tests make their own.
class OskaSpriteAtlasStore final {
public:
    // The sheet file of a resource name ("OSKA-Red"), or none when it is not shipped.
    using ResourceLookup = std::function<std::optional<std::filesystem::path>(std::string_view name)>;

    OskaSpriteAtlasStore(ResourceLookup lookup, CompanionSpriteDigests digests, Executor* mainExecutor = nullptr);
    OskaSpriteAtlasStore(const OskaSpriteAtlasStore&) = delete;
    OskaSpriteAtlasStore& operator=(const OskaSpriteAtlasStore&) = delete;

    // `tarin` by outfit on the double-resolution layout; `korvel` always "KORVEL"; `oska` "OSKA"
    // in blue, else its dress variant. Main thread only (the dress map).
    OskaSpriteAtlas::Outcome atlas(KORVELCompanionCharacter character, CompanionDressColour dressColour,
                                   CompanionTarinOutfit tarinOutfit);

    // One fixed sheet by name; any thread. A name outside the four is `missingResource`.
    OskaSpriteAtlas::Outcome fixedAtlas(std::string_view name);

    // "Companion/<name>.png" among the application's resources.
    static std::optional<std::filesystem::path> bundledResource(std::string_view name);

    // Over the bundled resources and the built-in digests; made on first use, never destroyed.
    static OskaSpriteAtlasStore& shared();

private:
    struct Fixed {
        std::once_flag once;
        std::optional<OskaSpriteAtlas::Outcome> outcome;
    };

    OskaSpriteAtlas::Outcome build(const std::optional<std::string>& digest, std::string_view name,
                                   const OskaSpriteManifest& manifest) const;
    void assertMainThread();

    ResourceLookup lookup_;
    CompanionSpriteDigests digests_;
    Executor* mainExecutor_;
    std::array<Fixed, 4> fixed_;
    std::map<CompanionDressColour, OskaSpriteAtlas::Outcome> dressVariants_;
    std::optional<std::thread::id> dressThread_;
};

}  // namespace korvel
