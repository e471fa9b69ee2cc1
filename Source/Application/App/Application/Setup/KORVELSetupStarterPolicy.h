#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Catalogue/CuratedModel.h"

namespace korvel {

// The curated starter models the setup assistant offers, and how it picks the installed model
// it works with when the user has not chosen one. Pure; any thread.
namespace KORVELSetupStarterPolicy {

// The capable Default starter and the small protected Fallback starter.
inline constexpr std::string_view recommendedStarterID = "CM-L32-3B-4B";
inline constexpr std::string_view protectedFallbackStarterID = "CM-L32-1B-4B";

// Among the models with a revision and a runtime profile, in their order: the first whose id is
// `preferredModelID`; else the first recommended starter; else the one needing the fewest
// runtime bytes (the first of equals). None without such a model.
std::optional<CuratedModel> reusableInstalledModel(const std::vector<CuratedModel>& models, const std::optional<std::string>& preferredModelID);

}  // namespace KORVELSetupStarterPolicy

}  // namespace korvel
