#pragma once

#include <mutex>
#include <optional>
#include <unordered_map>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Runtime/RuntimeReasoningRequest.h"

namespace korvel::runtime {

// The reasoning switches each prepared request was measured with: preflight stores them, the
// request's stream takes them out when it starts (so a second stream finds nothing), and the
// direct cancel call removes them. One call at a time; any thread.
class RuntimeReasoningRequestRegistry final {
public:
    // Replaces any earlier entry of the request.
    void store(const UUID& requestID, RuntimeReasoningRequest request);
    // The entry, removed in the same call; nothing when there was none.
    std::optional<RuntimeReasoningRequest> take(const UUID& requestID);
    // Removes the entry if there is one.
    void remove(const UUID& requestID);
    // The entry without removing it.
    std::optional<RuntimeReasoningRequest> entry(const UUID& requestID) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<UUID, RuntimeReasoningRequest> requests_;
};

}  // namespace korvel::runtime
