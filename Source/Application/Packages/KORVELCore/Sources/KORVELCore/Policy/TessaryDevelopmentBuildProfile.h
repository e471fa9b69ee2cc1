#pragma once

// The build profile both programs load at start: it pins the digests of the shipped feature
// catalogue, curated model catalogue and model approvals, and its loader checks in one call that
// the four files belong together. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Policy/PublicBuildProfileError.h"

namespace korvel {

struct TessaryDevelopmentBuildProfile {
    static constexpr std::string_view profileIdentifier = "tessary-development";

    std::int64_t schemaVersion = 0;  // 2
    std::string profile;             // profileIdentifier
    std::int64_t policyVersion = 0;  // 3
    std::string featureCatalogueSHA256;  // digests: 64 lower-case hexadecimal characters of the exact bytes
    std::string modelCatalogueSHA256;
    std::string modelApprovalsSHA256;
    bool distributionAuthorized = false;  // never true for this profile

    friend bool operator==(const TessaryDevelopmentBuildProfile&, const TessaryDevelopmentBuildProfile&) = default;
};

JSON toJSON(const TessaryDevelopmentBuildProfile& profile);
void fromJSON(const JSON& json, TessaryDevelopmentBuildProfile& out);

namespace TessaryDevelopmentBuildProfileLoader {

// In order: the profile's exact key set (invalidShape), its typed decoding, the strict feature
// catalogue, the curated catalogue with its validation, the strict approvals, then versions,
// `distributionAuthorized` and the three digests (invalidConfiguration), then the approvals
// cross-check (unapprovedModel). The decoded policy files are dropped. Throws JSONReaderError,
// PublicBuildProfileError, DecodingError or any error of the loaders it calls, unchanged.
TessaryDevelopmentBuildProfile decodeStrictly(std::string_view profileData, std::string_view featureCatalogueData,
                                              std::string_view modelCatalogueData, std::string_view modelApprovalsData);

}  // namespace TessaryDevelopmentBuildProfileLoader

}  // namespace korvel

template <>
struct std::hash<korvel::TessaryDevelopmentBuildProfile> {
    std::size_t operator()(const korvel::TessaryDevelopmentBuildProfile& profile) const noexcept;
};
