/*
 * Filters the models down to usable candidates, then tries three choices in falling priority and
 * returns a copy of the winner.
 */
#include "Application/Setup/KORVELSetupStarterPolicy.h"

#include <cstdint>

namespace korvel::KORVELSetupStarterPolicy {

std::optional<CuratedModel> reusableInstalledModel(const std::vector<CuratedModel>& models, const std::optional<std::string>& preferredModelID) {
    std::vector<const CuratedModel*> candidates;
    for (const CuratedModel& model : models) {
        // The size comparison below dereferences runtimeProfile unchecked and relies on this
        // filter. The pointers refer into the caller's vector.
        if (model.revision && model.runtimeProfile) candidates.push_back(&model);
    }
    if (candidates.empty()) return std::nullopt;
    if (preferredModelID) {
        for (const CuratedModel* model : candidates) {
            if (model->id == *preferredModelID) return *model;
        }
    }
    for (const CuratedModel* model : candidates) {
        if (model->id == recommendedStarterID) return *model;
    }
    const CuratedModel* smallest = candidates.front();
    for (const CuratedModel* model : candidates) {
        const std::uint64_t required = model->runtimeProfile->requiredBytes;
        // Strictly less keeps the earlier model on a tie: needs of 3, 2 and 2 pick the second.
        if (required < smallest->runtimeProfile->requiredBytes) smallest = model;
    }
    return *smallest;
}

}  // namespace korvel::KORVELSetupStarterPolicy
