#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Companion/CompanionSpriteDigests.h"
#include "Companion/OskaSpriteAtlasStore.h"
#include "KORVELBuildPaths.h"

namespace korvel::test {

// A companion picture of the packaged resources by its name.
inline std::optional<std::filesystem::path> shippedResource(std::string_view name) {
    return std::filesystem::path(KORVEL_PACKAGED_RESOURCES_DIR) / "Companion" / (std::string(name) + ".png");
}

// The shipped main sheets, read once for the whole run.
inline OskaSpriteAtlasStore& shippedAtlases() {
    static OskaSpriteAtlasStore store(shippedResource, builtInCompanionSpriteDigests());
    return store;
}

}  // namespace korvel::test
