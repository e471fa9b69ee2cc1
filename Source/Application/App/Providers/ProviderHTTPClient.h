#pragma once

#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The HTTP client of Client requests. This is the part the workspace model calls; the client
// itself adds its operations here. Any thread.
class ProviderHTTPClient {
public:
    virtual ~ProviderHTTPClient() = default;

    // Cancels the transfer registered under this request identifier; an unknown one does nothing.
    virtual void cancel(const UUID& requestID) = 0;
};

}  // namespace korvel
