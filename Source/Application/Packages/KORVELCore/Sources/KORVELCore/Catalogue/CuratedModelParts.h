#pragma once

// The records a curated model is built from: its file manifest, terms links, measured runtime
// profile and the published memory figures. Plain values; decoding ignores keys they do not
// define, and integer fields refuse fractional or out-of-range numbers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// One file of a pinned revision's manifest.
struct CuratedModelFile {
    std::string path{};          // relative to the repository root
    std::int64_t sizeBytes = 0;  // exact size
    std::string sha256{};        // 64 hexadecimal characters (validation accepts either case)

    friend bool operator==(const CuratedModelFile&, const CuratedModelFile&) = default;
};

// A labelled link to the publisher's licence or terms.
struct CuratedModelTermsLink {
    std::string label{};
    std::string url{};

    friend bool operator==(const CuratedModelTermsLink&, const CuratedModelTermsLink&) = default;
};

// The measured memory behaviour of a loaded model.
struct CuratedModelRuntimeProfile {
    enum class MeasurementState { measured, provisional };

    static constexpr std::uint64_t defaultTransientRequestAllowanceBytes = 2147483648ULL;  // 2 GiB
    static constexpr std::string_view provisionalEvidencePrefix = "KORVEL-PROVISIONAL-";

    std::uint64_t requiredBytes = 0;  // the model envelope
    std::string evidenceID{};
    std::optional<MeasurementState> measurementState{};
    bool protectsFallback = false;
    std::optional<std::uint64_t> observedLoadedIdleBytes{};
    std::optional<std::string> observedLoadedIdleEvidenceID{};
    std::optional<std::uint64_t> transientRequestAllowanceBytes{};
    std::optional<std::uint64_t> recommendationRequestReservationBytes{};

    // The transient memory of one request on top of the envelope; 0 stays 0, absence is 2 GiB.
    std::uint64_t resolvedTransientRequestAllowanceBytes() const {
        return transientRequestAllowanceBytes.value_or(defaultTransientRequestAllowanceBytes);
    }
    // The stated state, else provisional exactly when `evidenceID` starts with the (case-sensitive)
    // provisional prefix.
    MeasurementState resolvedMeasurementState() const;

    friend bool operator==(const CuratedModelRuntimeProfile&, const CuratedModelRuntimeProfile&) = default;
};

template <>
struct EnumCoding<CuratedModelRuntimeProfile::MeasurementState> {
    using S = CuratedModelRuntimeProfile::MeasurementState;
    static constexpr std::array<std::pair<S, std::string_view>, 2> cases{
        {{S::measured, "measured"}, {S::provisional, "provisional"}}};
};

// The memory figures a catalogue publishes for a model; validation requires them to equal the
// derived recommendation.
struct CuratedModelMemoryRecommendation {
    std::int64_t recommendedSystemMemoryGiB = 0;
    std::int64_t recommendedLocalBudgetGiB = 0;
    std::uint64_t estimatedModelBytes = 0;
    std::string basis{};

    friend bool operator==(const CuratedModelMemoryRecommendation&, const CuratedModelMemoryRecommendation&) = default;
};

// The publisher's own figures, shown for reference only.
struct CuratedModelUpstreamFootprintEstimate {
    double q4InferenceMemoryGB = 0;
    double mlxRepositorySizeGB = 0;
    std::string basis{};

    friend bool operator==(const CuratedModelUpstreamFootprintEstimate&,
                           const CuratedModelUpstreamFootprintEstimate&) = default;
};

JSON toJSON(const CuratedModelFile& value);
void fromJSON(const JSON& json, CuratedModelFile& out);
JSON toJSON(const CuratedModelTermsLink& value);
void fromJSON(const JSON& json, CuratedModelTermsLink& out);
JSON toJSON(const CuratedModelRuntimeProfile& value);
void fromJSON(const JSON& json, CuratedModelRuntimeProfile& out);
JSON toJSON(const CuratedModelMemoryRecommendation& value);
void fromJSON(const JSON& json, CuratedModelMemoryRecommendation& out);
// Throws EncodingError for a non-finite figure.
JSON toJSON(const CuratedModelUpstreamFootprintEstimate& value);
void fromJSON(const JSON& json, CuratedModelUpstreamFootprintEstimate& out);

}  // namespace korvel

template <>
struct std::hash<korvel::CuratedModelFile> {
    std::size_t operator()(const korvel::CuratedModelFile& value) const noexcept;
};
template <>
struct std::hash<korvel::CuratedModelTermsLink> {
    std::size_t operator()(const korvel::CuratedModelTermsLink& value) const noexcept;
};
template <>
struct std::hash<korvel::CuratedModelRuntimeProfile> {
    std::size_t operator()(const korvel::CuratedModelRuntimeProfile& value) const noexcept;
};
template <>
struct std::hash<korvel::CuratedModelMemoryRecommendation> {
    std::size_t operator()(const korvel::CuratedModelMemoryRecommendation& value) const noexcept;
};
template <>
struct std::hash<korvel::CuratedModelUpstreamFootprintEstimate> {
    std::size_t operator()(const korvel::CuratedModelUpstreamFootprintEstimate& value) const noexcept;
};
