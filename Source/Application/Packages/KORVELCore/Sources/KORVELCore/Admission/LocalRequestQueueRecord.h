#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// Why a request waits in its model's queue.
enum class LocalRequestQueueReason { waitingForEarlierRequest, waitingForMemory, waitingForPressureRecovery };

template <>
struct EnumCoding<LocalRequestQueueReason> {
    using R = LocalRequestQueueReason;
    static constexpr std::array<std::pair<R, std::string_view>, 3> cases{{
        {R::waitingForEarlierRequest, "waitingForEarlierRequest"},
        {R::waitingForMemory, "waitingForMemory"},
        {R::waitingForPressureRecovery, "waitingForPressureRecovery"},
    }};
};

// The public picture of one queued request, carried by `queued` runtime events.
struct LocalRequestQueueRecord {
    UUID requestID;
    UUID sessionID;
    std::string modelID;
    std::string revision;
    std::int64_t position = 0;  // place in its model's queue, from 1
    LocalRequestQueueReason reason = LocalRequestQueueReason::waitingForEarlierRequest;
    Date enqueuedAt;

    friend bool operator==(const LocalRequestQueueRecord&, const LocalRequestQueueRecord&) = default;
};

// Keys are the field names, all required; `enqueuedAt` in the writer's date form. The ordered form
// lists the keys in declaration order, as the record's text shows them.
OrderedJSON toOrderedJSON(const LocalRequestQueueRecord& record);
JSON toJSON(const LocalRequestQueueRecord& record);
void fromJSON(const JSON& json, LocalRequestQueueRecord& out);

}  // namespace korvel

template <>
struct std::hash<korvel::LocalRequestQueueRecord> {
    std::size_t operator()(const korvel::LocalRequestQueueRecord& value) const noexcept;
};
