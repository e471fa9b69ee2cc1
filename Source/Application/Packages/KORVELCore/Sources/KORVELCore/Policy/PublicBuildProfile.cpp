#include "KORVELCore/Policy/PublicBuildProfile.h"

#include "KORVELCore/Policy/StrictJSONShape.h"
#include "KORVELCore/RecordHashing.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel {

JSON toJSON(const PublicBuildProfile& profile) {
    return JSONObjectWriter()
        .field("schemaVersion", profile.schemaVersion)
        .field("profile", profile.profile)
        .field("policyVersion", profile.policyVersion)
        .field("featureCatalogueSHA256", profile.featureCatalogueSHA256)
        .field("modelCatalogueSHA256", profile.modelCatalogueSHA256)
        .field("modelApprovalsSHA256", profile.modelApprovalsSHA256)
        .field("distributionAuthorized", profile.distributionAuthorized)
        .take();
}

void fromJSON(const JSON& json, PublicBuildProfile& out) {
    const JSONObjectReader reader(json);
    PublicBuildProfile profile;
    reader.required("schemaVersion", profile.schemaVersion);
    reader.required("profile", profile.profile);
    reader.required("policyVersion", profile.policyVersion);
    reader.required("featureCatalogueSHA256", profile.featureCatalogueSHA256);
    reader.required("modelCatalogueSHA256", profile.modelCatalogueSHA256);
    reader.required("modelApprovalsSHA256", profile.modelApprovalsSHA256);
    reader.required("distributionAuthorized", profile.distributionAuthorized);
    out = std::move(profile);
}

PublicBuildProfile PublicBuildProfileLoader::decodeStrictly(
    std::string_view profileData, std::string_view featureCatalogueData, const FeatureCatalogue& featureCatalogue,
    std::string_view modelCatalogueData, const CuratedModelCatalogue& modelCatalogue,
    std::string_view modelApprovalsData, const PublicModelApprovalManifest& modelApprovals) {
    using E = PublicBuildProfileError;
    const JSON document = readJSON(profileData);
    if (!strictJSON::hasExactKeys(document, {"schemaVersion", "profile", "policyVersion", "featureCatalogueSHA256",
                                             "modelCatalogueSHA256", "modelApprovalsSHA256", "distributionAuthorized"})) {
        throw E(E::Case::invalidShape);
    }
    if (!strictJSON::isInt64(document["schemaVersion"]) || !strictJSON::isInt64(document["policyVersion"]) ||
        !document["profile"].is_string() || !document["featureCatalogueSHA256"].is_string() ||
        !document["modelCatalogueSHA256"].is_string() || !document["modelApprovalsSHA256"].is_string() ||
        !document["distributionAuthorized"].is_boolean()) {
        throw E(E::Case::invalidShape);
    }
    const auto profile = decodeJSON<PublicBuildProfile>(document);

    if (profile.schemaVersion != 1 || profile.profile != PublicBuildProfile::profileIdentifier ||
        profile.policyVersion != 2 || featureCatalogue.schemaVersion != 2 || featureCatalogue.policyVersion != 2 ||
        SHA256::hex(featureCatalogueData) != profile.featureCatalogueSHA256 ||
        SHA256::hex(modelCatalogueData) != profile.modelCatalogueSHA256 ||
        SHA256::hex(modelApprovalsData) != profile.modelApprovalsSHA256) {
        throw E(E::Case::invalidConfiguration);
    }
    PublicModelApprovalManifestLoader::validate(modelApprovals, modelCatalogue);
    if (profile.distributionAuthorized) {
        if (!modelApprovals.commercialDistributionAuthorized) throw E(E::Case::distributionNotAuthorized);
        for (const auto& approval : modelApprovals.models) {
            if (!authorizesCommercialDistribution(approval.disposition)) throw E(E::Case::distributionNotAuthorized);
        }
    } else if (modelApprovals.commercialDistributionAuthorized) {
        throw E(E::Case::invalidConfiguration);
    }
    return profile;
}

}  // namespace korvel

std::size_t std::hash<korvel::PublicBuildProfile>::operator()(const korvel::PublicBuildProfile& p) const noexcept {
    return korvel::hashValues(p.schemaVersion, p.profile, p.policyVersion, p.featureCatalogueSHA256,
                              p.modelCatalogueSHA256, p.modelApprovalsSHA256, p.distributionAuthorized);
}
