#pragma once

// The model approvals manifest that ships beside the curated catalogue: for every curated model
// the reviewed revision, the outcome of its licence review and the obligations that come with it.
// Everything here is pure and callable from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Policy/PublicBuildProfileError.h"

namespace korvel {

struct PublicModelApproval {
    enum class Disposition {
        engineeringCandidate,
        engineeringCandidateWithObligations,
        commerciallyApproved,
        commerciallyApprovedWithObligations,
    };

    std::string id;        // a curated model id
    std::string revision;  // 40 hexadecimal characters
    Disposition disposition = Disposition::engineeringCandidate;
    std::string licenceFamily;
    std::vector<std::string> obligations;  // at least one, none blank

    friend bool operator==(const PublicModelApproval&, const PublicModelApproval&) = default;
};

constexpr bool authorizesCommercialDistribution(PublicModelApproval::Disposition disposition) {
    using D = PublicModelApproval::Disposition;
    return disposition == D::commerciallyApproved || disposition == D::commerciallyApprovedWithObligations;
}

template <>
struct EnumCoding<PublicModelApproval::Disposition> {
    using D = PublicModelApproval::Disposition;
    static constexpr std::array<std::pair<D, std::string_view>, 4> cases{{
        {D::engineeringCandidate, "engineeringCandidate"},
        {D::engineeringCandidateWithObligations, "engineeringCandidateWithObligations"},
        {D::commerciallyApproved, "commerciallyApproved"},
        {D::commerciallyApprovedWithObligations, "commerciallyApprovedWithObligations"},
    }};
};

struct PublicModelApprovalManifest {
    std::int64_t schemaVersion = 0;
    std::string reviewVersion;
    bool commercialDistributionAuthorized = false;
    std::vector<PublicModelApproval> models;

    friend bool operator==(const PublicModelApprovalManifest&, const PublicModelApprovalManifest&) = default;
};

JSON toJSON(const PublicModelApproval& approval);
void fromJSON(const JSON& json, PublicModelApproval& out);
JSON toJSON(const PublicModelApprovalManifest& manifest);
void fromJSON(const JSON& json, PublicModelApprovalManifest& out);

namespace PublicModelApprovalManifestLoader {

// Exactly the expected keys and JSON types at every level, then typed decoding, then the
// manifest's own rules. Throws JSONReaderError, PublicBuildProfileError (invalidApprovalManifest)
// or DecodingError (a disposition outside the four).
PublicModelApprovalManifest decodeStrictly(std::string_view bytes);

// The approvals and the catalogue name the same models; each model is approved at exactly its
// pinned revision (case-sensitive), is an installableCandidate and does not state non-commercial
// use. Throws PublicBuildProfileError (unapprovedModel).
void validate(const PublicModelApprovalManifest& manifest, const CuratedModelCatalogue& catalogue);

}  // namespace PublicModelApprovalManifestLoader

}  // namespace korvel

template <>
struct std::hash<korvel::PublicModelApproval> {
    std::size_t operator()(const korvel::PublicModelApproval& approval) const noexcept;
};
template <>
struct std::hash<korvel::PublicModelApprovalManifest> {
    std::size_t operator()(const korvel::PublicModelApprovalManifest& manifest) const noexcept;
};
