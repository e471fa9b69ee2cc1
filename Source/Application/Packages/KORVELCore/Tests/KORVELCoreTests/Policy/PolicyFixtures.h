/*
 * Builds a consistent set of policy inputs and gives each failure of the loaders a short name. The
 * approvals are derived from the model catalogue, and the profile pins the exact text of the other
 * three by SHA-256. A test therefore edits a text, calls pin if the digests should follow the
 * edit, and then calls load, usually through the function that names the outcome.
 */
#pragma once

// The four policy files built in code around the small fixture catalogue: a valid feature
// catalogue, a curated catalogue of two installable models, their approvals and a development
// profile whose pins match. Tests change one thing and look at the outcome.

#include <cstdint>
#include <string>

#include "Catalogue/CuratedModelFixtures.h"
#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Catalogue/FeatureCatalogueLoader.h"
#include "KORVELCore/Policy/PublicBuildProfile.h"
#include "KORVELCore/Policy/PublicModelApprovals.h"
#include "KORVELCore/Policy/TessaryDevelopmentBuildProfile.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel::test {

// The policy version goes into the catalogue and into each feature, so the two agree. The default
// 3 equals the version in the development profile below.
inline JSON featureCatalogueJSON(std::int64_t schemaVersion = 2, std::int64_t policyVersion = 3) {
    auto feature = [&](const char* id, JSON capabilities, JSON dependencies) {
        return JSON{{"id", id},
                    {"enabled", true},
                    {"displayName", id},
                    {"category", "General"},
                    {"description", "A feature."},
                    {"dependencies", dependencies},
                    {"requiredCapabilities", capabilities},
                    {"availability", "implemented"},
                    {"introducedVersion", "1.0"},
                    {"policyVersion", policyVersion}};
    };
    // The second feature depends on the first, which gives the catalogue one real dependency to
    // resolve.
    return JSON{{"schemaVersion", schemaVersion},
                {"policyVersion", policyVersion},
                {"features",
                 {feature("inference.local", {"mlx"}, JSON::array()),
                  feature("provider.localMLX", {"mlx"}, {"inference.local"})}}};
}

// One model has the protected fallback role and the other the fixture's default role, so tests can
// change either by index 0 or 1.
inline CuratedModelCatalogue policyCatalogue() {
    return catalogueOf({installableModel("CM-FALLBACK-1", CuratedModel::Role::protectedFallback),
                        installableModel("CM-GENERAL-1")});
}

// Id and revision are copied from the model so that the approval refers to exactly that entry; a
// model without a revision gets an empty string.
inline JSON approvalJSON(const CuratedModel& model) {
    return JSON{{"id", model.id},
                {"revision", model.revision.value_or("")},
                {"disposition", "engineeringCandidateWithObligations"},
                {"licenceFamily", "Apache-2.0"},
                {"obligations", {"Show the licence before download."}}};
}

// One approval per model in catalogue order, so an index picks the same model in both lists.
inline JSON approvalsJSON(const CuratedModelCatalogue& catalogue) {
    JSON models = JSON::array();
    for (const auto& model : catalogue.models) models.push_back(approvalJSON(model));
    return JSON{{"schemaVersion", 1},
                {"reviewVersion", "review-1"},
                {"commercialDistributionAuthorized", false},
                {"models", models}};
}

// The three files are kept as text because the pins cover their bytes: even a change of
// indentation gives another digest.
struct PolicyFiles {
    std::string features = featureCatalogueJSON().dump(2);
    std::string models = toJSON(policyCatalogue()).dump(2);
    std::string approvals = approvalsJSON(policyCatalogue()).dump(2);
    // The pins start empty. A test that wants a loadable profile calls pin first.
    JSON profile = JSON{{"schemaVersion", 2},
                        {"profile", "tessary-development"},
                        {"policyVersion", 3},
                        {"featureCatalogueSHA256", ""},
                        {"modelCatalogueSHA256", ""},
                        {"modelApprovalsSHA256", ""},
                        {"distributionAuthorized", false}};

    // Sets the three pins to the digests of the current files.
    PolicyFiles& pin() {
        // Editing a file after this leaves its pin stale, which is how a test can produce a
        // mismatch; call it again to bring the digests up to date.
        profile["featureCatalogueSHA256"] = SHA256::hex(features);
        profile["modelCatalogueSHA256"] = SHA256::hex(models);
        profile["modelApprovalsSHA256"] = SHA256::hex(approvals);
        return *this;
    }
    // Does not pin by itself and lets loader errors through to the caller.
    TessaryDevelopmentBuildProfile load() const {
        return TessaryDevelopmentBuildProfileLoader::decodeStrictly(profile.dump(2), features, models, approvals);
    }
};

// Names the failure of a policy call for table tests.
template <class Call>
std::string outcomeOf(Call&& call) {
    // Exception types without a handler here are not turned into a name and escape to the test
    // framework.
    try {
        call();
        return "ok";
    } catch (const PublicBuildProfileError& error) {
        // Has no default branch; a kind without a case falls out of the switch and ends at the "?"
        // below.
        switch (error.kind()) {
            case PublicBuildProfileError::Case::invalidShape: return "invalidShape";
            case PublicBuildProfileError::Case::invalidConfiguration: return "invalidConfiguration";
            case PublicBuildProfileError::Case::invalidApprovalManifest: return "invalidApprovalManifest";
            case PublicBuildProfileError::Case::unapprovedModel: return "unapprovedModel";
            case PublicBuildProfileError::Case::distributionNotAuthorized: return "distributionNotAuthorized";
        }
    } catch (const JSONReaderError&) {
        return "parser";
    } catch (const DecodingError&) {
        return "decoding";
    } catch (const FeatureCatalogueLoadError&) {
        return "featureShape";
    } catch (const FeaturePolicyError&) {
        return "featurePolicy";
    } catch (const CuratedModelCatalogueError&) {
        return "catalogue";
    }
    return "?";
}

}  // namespace korvel::test
