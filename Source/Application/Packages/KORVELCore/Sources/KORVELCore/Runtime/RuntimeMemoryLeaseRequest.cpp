/*
 * Codes a memory lease request as a JSON object with three keys, without checking the byte figures
 * in either direction.
 */
#include "KORVELCore/Runtime/RuntimeMemoryLeaseRequest.h"

namespace korvel {

JSON toJSON(const RuntimeMemoryLeaseRequest& request) {
    return JSONObjectWriter()
        .field("requestID", request.requestID)
        .field("requiredBytes", request.requiredBytes)
        .field("observedAllocatedBytes", request.observedAllocatedBytes)
        .take();
}

// Fills a local value first, so out changes only after all three reads have succeeded.
void fromJSON(const JSON& json, RuntimeMemoryLeaseRequest& out) {
    const JSONObjectReader reader(json);
    RuntimeMemoryLeaseRequest value;
    reader.required("requestID", value.requestID);
    reader.required("requiredBytes", value.requiredBytes);
    reader.required("observedAllocatedBytes", value.observedAllocatedBytes);
    out = value;
}

}  // namespace korvel
