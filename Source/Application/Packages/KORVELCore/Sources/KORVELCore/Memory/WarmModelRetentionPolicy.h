#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "KORVELCore/Memory/LocalMemoryCodes.h"

namespace korvel {

// One model the engine keeps loaded between requests.
struct WarmModelRetentionRecord {
    std::string modelID;
    std::string revision;
    bool keepInMemory = false;         // the user asked for it to stay loaded
    bool isProtectedFallback = false;
    bool isActive = false;             // a generation is running on it
    std::uint64_t lastUsedOrdinal = 0;  // larger is more recent

    friend bool operator==(const WarmModelRetentionRecord&, const WarmModelRetentionRecord&) = default;
};

// Which warm models to unload under memory pressure. A pure function; safe on any thread.
namespace WarmModelRetentionPolicy {

// None at `normal` and `elevated`; at `high` the idle models nobody asked to keep (neither kept in
// memory nor the protected fallback); at `critical` and `emergency` every idle model. An active
// model is never a candidate. Least recently used first, ties by modelID then revision; records
// equal in all three keep their input order.
std::vector<WarmModelRetentionRecord> unloadCandidates(std::span<const WarmModelRetentionRecord> records,
                                                       LocalMemoryPressure pressure);

}  // namespace WarmModelRetentionPolicy

}  // namespace korvel

template <>
struct std::hash<korvel::WarmModelRetentionRecord> {
    std::size_t operator()(const korvel::WarmModelRetentionRecord& record) const;
};
