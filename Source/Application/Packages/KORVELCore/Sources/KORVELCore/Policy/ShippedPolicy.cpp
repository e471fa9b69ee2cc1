/*
 * Turns the four policy resources into one loaded policy or a failure text. Resources are read
 * first and handed over as bytes, so the decoding path also works on data from elsewhere.
 */
#include "KORVELCore/Policy/ShippedPolicy.h"

#include "KORVELCore/Catalogue/FeatureCatalogueLoader.h"
#include "KORVELPlatform/ApplicationResources.h"

namespace korvel {

ShippedPolicyLoad ShippedPolicyLoad::fromResources() {
    namespace N = PolicyResourceName;
    std::string data[4];
    // The order must match the parameters of fromData, because the contents are passed on by
    // index.
    const std::string_view names[4] = {N::buildProfile, N::featureCatalogue, N::curatedModels, N::modelApprovals};
    for (int i = 0; i < 4; ++i) {
        auto bytes = ApplicationResources::contents(names[i], N::extension);
        if (!bytes) return {std::nullopt, "The resource " + std::string(names[i]) + ".json is missing."};
        data[i] = std::move(*bytes);
    }
    return fromData(data[0], data[1], data[2], data[3]);
}

ShippedPolicyLoad ShippedPolicyLoad::fromData(std::string_view profileData, std::string_view featureCatalogueData,
                                              std::string_view modelCatalogueData, std::string_view modelApprovalsData) {
    try {
        // Braced initialisers run left to right, so the profile loader checks all four files
        // before the catalogues are decoded again.
        ShippedPolicy policy{
            TessaryDevelopmentBuildProfileLoader::decodeStrictly(profileData, featureCatalogueData, modelCatalogueData,
                                                                 modelApprovalsData),
            FeatureCatalogueLoader::decodeStrictly(featureCatalogueData),
            CuratedModelCatalogueLoader::decode(modelCatalogueData),
        };
        return {std::move(policy), {}};
    } catch (const Error& error) {
        return {std::nullopt, error.description()};
    }
}

bool ShippedPolicyLoad::localOperationsEnabled() const {
    // Without a policy the first operand is false and nothing is dereferenced.
    return policy && policy->featureCatalogue.isEnabled(FeatureID::providerLocalMLX, {"mlx"});
}

}  // namespace korvel
