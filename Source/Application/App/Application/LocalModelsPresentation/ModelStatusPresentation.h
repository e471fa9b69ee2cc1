#pragma once

// What the model details say about a model's status and memory: the badge beside its name, the
// rows of its "Capacity and storage" group and the line that compares its admission envelope
// with the configured Local budget. Pure functions of the catalogue record, the queue position
// and the budget; any thread. `locale` names the locale of the figures ("en_US").

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Application/LocalModelsPresentation/ModelCatalogueRow.h"
#include "KORVELCore/Catalogue/CuratedModel.h"

namespace korvel {

struct ModelStatusBadge {
    std::string text;
    std::string symbol;
    ModelCatalogueStatusTone tone = ModelCatalogueStatusTone::neutral;  // warning orange, success green, error red
    bool hasCapsule = false;
    std::string accessibleName;
    std::string identifier;

    friend bool operator==(const ModelStatusBadge&, const ModelStatusBadge&) = default;
};

struct ModelCapacityStatusLine {
    bool fits = false;
    std::string text;
    std::string symbol;
    ModelCatalogueStatusTone tone = ModelCatalogueStatusTone::success;
    std::string identifier;

    friend bool operator==(const ModelCapacityStatusLine&, const ModelCapacityStatusLine&) = default;
};

struct ModelLabelledValue {
    std::string label;
    std::string value;

    friend bool operator==(const ModelLabelledValue&, const ModelLabelledValue&) = default;
};

// The "Capacity and storage" group, top to bottom; parts a model lacks are absent or empty.
struct ModelCapacityEvidence {
    std::vector<ModelLabelledValue> baseline;  // the three derived rows, or none
    ModelLabelledValue manifestSize;
    std::optional<ModelLabelledValue> upstreamReference;
    std::optional<std::string> upstreamBasis;
    std::optional<ModelLabelledValue> admissionEnvelope;
    std::optional<ModelLabelledValue> observedLoadedIdle;
    std::optional<ModelCapacityStatusLine> capacity;
    std::string note;
    std::string recommendationBasis;

    friend bool operator==(const ModelCapacityEvidence&, const ModelCapacityEvidence&) = default;
};

namespace ModelStatusPresentation {

inline constexpr std::string_view baselineNote =
    "The baseline covers the model envelope and transient allowance. A separately protected fallback and exact request KV-cache "
    "also consume the configured Local budget. KORVEL automatically reduces the output cap to the aggregate capacity available "
    "for each request.";

// The first matching rule: queued, ready, ready for non-commercial use, download review,
// manifest required. The installation state takes no part.
ModelStatusBadge badge(const CuratedModel& model, std::optional<std::size_t> queuePosition);

// The envelope against max(budget, 0) × 2^30: equal fits; otherwise what is missing.
ModelCapacityStatusLine capacityStatus(const CuratedModel& model, const CuratedModelRuntimeProfile& profile, std::int64_t budgetGiB,
                                       std::string_view locale);

// The group's content for a model with a memory recommendation.
ModelCapacityEvidence capacityEvidence(const CuratedModel& model, const CuratedModelMemoryRecommendation& recommendation,
                                       std::int64_t budgetGiB, std::string_view locale);

// The byte text: counts held at 2^63 − 1, in the 1,024-based style ("2 GB", "Zero KB").
std::string byteText(std::uint64_t bytes, std::string_view locale);

}  // namespace ModelStatusPresentation

}  // namespace korvel
