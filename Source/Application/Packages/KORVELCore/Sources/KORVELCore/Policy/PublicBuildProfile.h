#pragma once

// The manifest of a public distribution build: the pinned SHA-256 digests of the three shipped
// policy files and whether the build may be distributed commercially. Neither program loads it
// (both load the development profile); it is kept as a library operation. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Catalogue/FeatureCatalogue.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Policy/PublicModelApprovals.h"

namespace korvel {

struct PublicBuildProfile {
    static constexpr std::string_view profileIdentifier = "public-vantorel";

    std::int64_t schemaVersion = 0;
    std::string profile;
    std::int64_t policyVersion = 0;
    std::string featureCatalogueSHA256;  // digests: 64 lower-case hexadecimal characters of the exact bytes
    std::string modelCatalogueSHA256;
    std::string modelApprovalsSHA256;
    bool distributionAuthorized = false;

    friend bool operator==(const PublicBuildProfile&, const PublicBuildProfile&) = default;
};

JSON toJSON(const PublicBuildProfile& profile);
void fromJSON(const JSON& json, PublicBuildProfile& out);

namespace PublicBuildProfileLoader {

// Checks the profile's exact shape (invalidShape), decodes it, then its versions and the three
// digests against the given bytes (invalidConfiguration), the approvals cross-check
// (unapprovedModel) and the distribution rules. The decoded values are taken as those of the
// bytes; nothing is decoded twice. Throws JSONReaderError, PublicBuildProfileError or DecodingError.
PublicBuildProfile decodeStrictly(std::string_view profileData, std::string_view featureCatalogueData,
                                  const FeatureCatalogue& featureCatalogue, std::string_view modelCatalogueData,
                                  const CuratedModelCatalogue& modelCatalogue, std::string_view modelApprovalsData,
                                  const PublicModelApprovalManifest& modelApprovals);

}  // namespace PublicBuildProfileLoader

}  // namespace korvel

template <>
struct std::hash<korvel::PublicBuildProfile> {
    std::size_t operator()(const korvel::PublicBuildProfile& profile) const noexcept;
};
