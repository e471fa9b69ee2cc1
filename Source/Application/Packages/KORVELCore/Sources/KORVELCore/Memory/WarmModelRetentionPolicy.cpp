/*
 * Turns the pressure level into one flag, filters the records by it and sorts the copies that
 * remain, so a caller can unload from the front. It unloads nothing itself and leaves its input
 * unchanged.
 */
#include "KORVELCore/Memory/WarmModelRetentionPolicy.h"

#include <algorithm>
#include <tuple>

#include "KORVELPlatform/HashCombine.h"

namespace korvel::WarmModelRetentionPolicy {

std::vector<WarmModelRetentionRecord> unloadCandidates(std::span<const WarmModelRetentionRecord> records,
                                                       LocalMemoryPressure pressure) {
    std::vector<WarmModelRetentionRecord> candidates;
    bool includesKept = false;
    switch (pressure) {
        case LocalMemoryPressure::normal:
        case LocalMemoryPressure::elevated:
            return candidates;
        case LocalMemoryPressure::high:
            break;
        case LocalMemoryPressure::critical:
        case LocalMemoryPressure::emergency:
            includesKept = true;
            break;
    }
    for (const auto& record : records) {
        // Tested before the flag, so even an emergency cannot select a model in use.
        if (record.isActive) continue;
        if (!includesKept && (record.keepInMemory || record.isProtectedFallback)) continue;
        candidates.push_back(record);
    }
    // Ordinals 7, 3, 3 for models b, c, a come out as a, c, b: the older use first, then the name.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return std::tie(a.lastUsedOrdinal, a.modelID, a.revision) < std::tie(b.lastUsedOrdinal, b.modelID, b.revision);
    });
    return candidates;
}

}  // namespace korvel::WarmModelRetentionPolicy

// Covers the same fields as the record's defaulted equality, so equal records hash alike. A field
// added to the record takes part in equality by itself but must be added here by hand if it is to
// affect the hash.
std::size_t std::hash<korvel::WarmModelRetentionRecord>::operator()(const korvel::WarmModelRetentionRecord& record) const {
    std::size_t seed = 0;
    seed = korvel::hashCombine(seed, std::hash<std::string>{}(record.modelID));
    seed = korvel::hashCombine(seed, std::hash<std::string>{}(record.revision));
    seed = korvel::hashCombine(seed, record.keepInMemory);
    seed = korvel::hashCombine(seed, record.isProtectedFallback);
    seed = korvel::hashCombine(seed, record.isActive);
    seed = korvel::hashCombine(seed, static_cast<std::size_t>(record.lastUsedOrdinal));
    return seed;
}
