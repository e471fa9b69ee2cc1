/*
 * Gives the scheduler's records their text, JSON and hash forms. Writing goes through the ordered
 * JSON form, which the plain one is derived from, and reading mirrors its keys.
 */
#include "KORVELCore/Admission/LocalRequestSchedulerRecords.h"

#include "KORVELCore/Foundation/RecordHashing.h"

namespace korvel {

std::string LocalRequestDroppedRequest::description() const {
    // The generic lambda is compiled for both error types, so any type added to the variant needs
    // a description() too.
    return std::visit([](const auto& failure) { return failure.description(); }, error);
}

OrderedJSON toOrderedJSON(const LocalRequestSchedulerSnapshot& snapshot) {
    return OrderedJSONObjectWriter()
        .field("policyVersion", snapshot.policyVersion)
        .field("capturedAt", snapshot.capturedAt)
        .field("queuedRequestCount", snapshot.queuedRequestCount)
        .field("preparedRequestCount", snapshot.preparedRequestCount)
        .field("queuedByModel", snapshot.queuedByModel)
        .field("queuedByReason", snapshot.queuedByReason)
        .optional("oldestQueuedAt", snapshot.oldestQueuedAt)
        .take();
}

JSON toJSON(const LocalRequestSchedulerSnapshot& snapshot) { return JSON(toOrderedJSON(snapshot)); }

void fromJSON(const JSON& json, LocalRequestSchedulerSnapshot& out) {
    const JSONObjectReader reader(json);
    LocalRequestSchedulerSnapshot value;
    reader.required("policyVersion", value.policyVersion);
    reader.required("capturedAt", value.capturedAt);
    reader.required("queuedRequestCount", value.queuedRequestCount);
    reader.required("preparedRequestCount", value.preparedRequestCount);
    reader.required("queuedByModel", value.queuedByModel);
    reader.required("queuedByReason", value.queuedByReason);
    reader.optional("oldestQueuedAt", value.oldestQueuedAt);
    // The snapshot is filled in a local value first, so a failed read does not leave out half
    // changed.
    out = std::move(value);
}

}  // namespace korvel

std::size_t std::hash<korvel::LocalRequestSchedulerSnapshot>::operator()(
    const korvel::LocalRequestSchedulerSnapshot& value) const noexcept {
    std::size_t seed = korvel::hashValues(value.policyVersion, value.capturedAt, value.queuedRequestCount,
                                          value.preparedRequestCount, value.oldestQueuedAt);
    for (const auto* counts : {&value.queuedByModel, &value.queuedByReason}) {
        // std::map iterates in key order, so equal maps feed their pairs in the same sequence
        // however they were filled.
        for (const auto& [key, count] : *counts) seed = korvel::hashCombine(seed, korvel::hashValues(key, count));
        // The size marks where one map ends. Without it, a single pair in queuedByModel and the
        // same pair in queuedByReason would give the same seed.
        seed = korvel::hashCombine(seed, counts->size());
    }
    return seed;
}
