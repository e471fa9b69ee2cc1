#pragma once

// What each program loads at start from its shipped policy files: the development build profile,
// which checks that the four files belong together, and the feature catalogue and curated
// catalogue decoded again for the program's own use. Any missing file or any failure leaves no
// policy at all (fail closed): no feature catalogue, no curated catalogue, Local off.

#include <optional>
#include <string>
#include <string_view>

#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Catalogue/FeatureCatalogue.h"
#include "KORVELCore/Policy/TessaryDevelopmentBuildProfile.h"

namespace korvel {

// The resource names, all with the extension "json".
namespace PolicyResourceName {
inline constexpr std::string_view curatedModels = "PublicCuratedModels";
inline constexpr std::string_view featureCatalogue = "TessaryFeatureCatalogue";
inline constexpr std::string_view modelApprovals = "PublicModelApprovals";
inline constexpr std::string_view buildProfile = "TessaryBuildProfile";
inline constexpr std::string_view extension = "json";
}  // namespace PolicyResourceName

struct ShippedPolicy {
    TessaryDevelopmentBuildProfile profile;
    FeatureCatalogue featureCatalogue;
    CuratedModelCatalogue curatedCatalogue;
};

struct ShippedPolicyLoad {
    std::optional<ShippedPolicy> policy;
    // Empty on success; otherwise the missing resource's name or the error's description, for the
    // fault the caller logs.
    std::string failure;

    // Through ApplicationResources.
    static ShippedPolicyLoad fromResources();
    static ShippedPolicyLoad fromData(std::string_view profileData, std::string_view featureCatalogueData,
                                      std::string_view modelCatalogueData, std::string_view modelApprovalsData);

    // Local operations run only under a loaded policy whose feature catalogue enables the Local
    // provider for the "mlx" capability.
    bool localOperationsEnabled() const;
};

}  // namespace korvel
