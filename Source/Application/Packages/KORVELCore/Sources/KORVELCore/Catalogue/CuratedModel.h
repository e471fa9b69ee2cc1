#pragma once

// One Local model of the curated catalogue at one pinned revision: its identity, manifest,
// declared capabilities, memory figures and display texts.
//
// The first four members are the ones persona texts and identity answers read, kept first so a
// model can still be written as {id, repository, displayName, revision}; every later member has
// a default. JSON keys are the member names, written in the catalogue's field order (id,
// repository, displayName, publisher, …, revision, …); decoding ignores unknown keys.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KORVELCore/Catalogue/CuratedModelParts.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/ModelOutput/KORVELReasoningOutputContract.h"

namespace korvel {

struct CuratedModel {
    enum class Role { protectedFallback, general, alternativeGeneral, advanced };
    enum class Eligibility {
        installableCandidate,
        installableInternalCandidate,              // installable; public approvals refuse it
        installableNonCommercialInternalCandidate,  // only the one non-commercial record
        blockedPendingImmutableEvidence,            // listed, never installed or loaded
    };

    std::string id;                       // catalogue identifier, "CM-…"
    std::string repository;               // repository that holds the model files
    std::string displayName;              // the name shown to people
    std::optional<std::string> revision;  // the pinned revision; absent when none is pinned

    std::string publisher{};
    std::optional<std::string> architectureSummary{};
    std::optional<std::string> recommendationSummary{};
    std::optional<std::int64_t> contextWindowTokens{};
    std::optional<std::int64_t> maximumOutputTokens{};
    // Absent is not the same as false: validation only refuses true without a maximum.
    std::optional<bool> maximumOutputTokensIsEstimated{};
    Role role = Role::general;
    std::string licence{};
    std::string commercialUse{};
    std::optional<std::vector<CuratedModelTermsLink>> termsLinks{};
    std::string evidenceState{};
    // A default-built model is not installable until someone says so.
    Eligibility eligibility = Eligibility::blockedPendingImmutableEvidence;
    std::vector<CuratedModelFile> files{};
    std::optional<CuratedModelRuntimeProfile> runtimeProfile{};
    std::optional<CuratedModelMemoryRecommendation> memoryRecommendation{};
    std::optional<CuratedModelUpstreamFootprintEstimate> upstreamFootprintEstimate{};
    std::optional<std::vector<KORVELModelInputModality>> inputModalities{};
    std::optional<KORVELReasoningOutputContract> reasoningOutputContract{};

    // Every eligibility but blockedPendingImmutableEvidence.
    bool isInstallableInBundledCatalogue() const { return eligibility != Eligibility::blockedPendingImmutableEvidence; }
    // The declared input kinds; text and documents when the record declares none.
    std::set<KORVELModelInputModality> supportedInputModalities() const;
    // The derived Local budget of the runtime profile; absent without a profile or when the
    // derivation yields nothing.
    std::optional<std::int64_t> localBudgetRequirementGiB() const;
    // Whether the derived budget is strictly below `giB`; a model without a usable profile never fits.
    bool fitsLocalMemoryBudget(std::int64_t giB) const;

    friend bool operator==(const CuratedModel&, const CuratedModel&) = default;
};

template <>
struct EnumCoding<CuratedModel::Role> {
    using R = CuratedModel::Role;
    static constexpr std::array<std::pair<R, std::string_view>, 4> cases{{
        {R::protectedFallback, "protectedFallback"},
        {R::general, "general"},
        {R::alternativeGeneral, "alternativeGeneral"},
        {R::advanced, "advanced"},
    }};
};

template <>
struct EnumCoding<CuratedModel::Eligibility> {
    using E = CuratedModel::Eligibility;
    static constexpr std::array<std::pair<E, std::string_view>, 4> cases{{
        {E::installableCandidate, "installableCandidate"},
        {E::installableInternalCandidate, "installableInternalCandidate"},
        {E::installableNonCommercialInternalCandidate, "installableNonCommercialInternalCandidate"},
        {E::blockedPendingImmutableEvidence, "blockedPendingImmutableEvidence"},
    }};
};

// Throws EncodingError for a non-finite upstream figure.
JSON toJSON(const CuratedModel& model);
void fromJSON(const JSON& json, CuratedModel& out);

}  // namespace korvel

template <>
struct std::hash<korvel::CuratedModel> {
    std::size_t operator()(const korvel::CuratedModel& model) const noexcept;
};
