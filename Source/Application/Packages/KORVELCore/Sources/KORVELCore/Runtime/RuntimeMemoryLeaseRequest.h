#pragma once

#include <cstdint>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// A generating runtime's request for more memory. `requiredBytes` is the total the request's
// lease must now cover, never an increment. Not validated.
struct RuntimeMemoryLeaseRequest {
    UUID requestID;
    std::uint64_t requiredBytes = 0;
    std::uint64_t observedAllocatedBytes = 0;

    friend bool operator==(const RuntimeMemoryLeaseRequest&, const RuntimeMemoryLeaseRequest&) = default;
};

// All three keys required.
JSON toJSON(const RuntimeMemoryLeaseRequest& request);
void fromJSON(const JSON& json, RuntimeMemoryLeaseRequest& out);

}  // namespace korvel
