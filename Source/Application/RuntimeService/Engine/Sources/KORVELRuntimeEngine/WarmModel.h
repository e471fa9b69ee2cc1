#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "KORVELBrightArcNative/KORVELFlashCancellation.h"
#include "KORVELBrightArcNative/KORVELFlashExecutor.h"
#include "KORVELCore/Admission/LocalRequestMemoryProfile.h"
#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel::models {
class ModelContainer;
}

namespace korvel::runtime {

// One loaded model as the engine keeps it, a value in the engine's table. The container or the
// executor is held by shared pointer, so a generation that copied the record keeps its model
// running after the engine dropped it; the model's memory goes when the last copy goes.
struct WarmModel {
    // The model library's container; absent for the BrightArc model.
    std::shared_ptr<models::ModelContainer> container;
    // The BrightArc model's native executor; absent for every other model.
    std::shared_ptr<brightarc::KORVELFlashExecutor> flash;
    std::string revision;
    std::optional<std::int64_t> modelContextTokens;
    // Absent when the model's config.json gave none; preflight then refuses the model.
    std::optional<LocalRequestMemoryProfile> requestMemoryProfile;
    std::set<KORVELModelInputModality> inputModalities;
    // Exempt from eviction at pressure `high`.
    bool keepInMemory = false;
    // The engine's use counter at the last load, preflight or generation start.
    std::uint64_t lastUsedOrdinal = 0;
    bool generationActive = false;
    bool generationCancelled = false;
    std::optional<UUID> activeGenerationRequestID;
    // The stop flag of a running BrightArc generation.
    std::shared_ptr<brightarc::KORVELFlashCancellation> flashCancellation;
};

// A warm model's identity as the engine reports it.
struct WarmIdentity {
    std::string modelID;
    std::string revision;

    friend bool operator==(const WarmIdentity&, const WarmIdentity&) = default;
    friend auto operator<=>(const WarmIdentity&, const WarmIdentity&) = default;
};

}  // namespace korvel::runtime
