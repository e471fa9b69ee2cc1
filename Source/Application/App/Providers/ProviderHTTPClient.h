#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Async/Task.h"
#include "Providers/ProviderConnection.h"
#include "Providers/ProviderDiscoveryResult.h"
#include "Providers/ProviderGenerationOutcome.h"
#include "Providers/ProviderImagePayload.h"
#include "Providers/ProviderPrivacyGate.h"

namespace korvel {

// The HTTP client of Client requests. This is the part the workspace model calls; the client
// itself adds its operations here. Any thread.
class ProviderHTTPClient {
public:
    // Receives the pieces of answer text, in order, a batch at a time: the pieces decoded from
    // one read of the answer go together in one call (never an empty batch), so a fast stream
    // costs a delivery per read rather than per piece. The client awaits each delivery before it
    // reads on, so every piece has been taken when `generate` returns.
    using TextHandler = std::function<Task<void>(std::vector<std::string> pieces)>;

    virtual ~ProviderHTTPClient() = default;

    // Sends one chat-completions request to the connection (streamed when the connection
    // streams), registered under `requestID` until it ends, and hands each piece of answer text
    // to `onText`. The transfer runs off the awaiting task's executor. Throws PrivateModeError
    // when the gate is enabled or moved past the permit's epoch, ProviderClientError,
    // ProviderURLError (`cancelled` when `cancel` stopped it) or CancellationError.
    virtual Task<ProviderGenerationOutcome> generate(ProviderConnection connection, std::optional<std::string> credential,
                                                     std::string modelID, std::string prompt, std::vector<ProviderImagePayload> images,
                                                     std::int64_t maximumOutputTokens, UUID requestID,
                                                     std::optional<std::string> companionInstructions, ProviderPrivacyPermit privacyPermit,
                                                     TextHandler onText) = 0;

    // Cancels the transfer registered under this request identifier; an unknown one does nothing.
    virtual void cancel(const UUID& requestID) = 0;

    // The provider's model IDs, and capability discovery over them (see CurlProviderHTTPClient).
    // A client that cannot list models refuses both with ProviderClientError `invalidResponse`.
    virtual Task<std::vector<std::string>> discover(ProviderConnection connection, std::optional<std::string> credential,
                                                    std::optional<ProviderPrivacyPermit> privacyPermit);
    virtual Task<ProviderDiscoveryResult> discoverCapabilities(ProviderConnection connection, std::optional<std::string> credential,
                                                               std::vector<std::string> preferredModelIDs, bool includeDetails,
                                                               std::optional<ProviderPrivacyPermit> privacyPermit);
};

}  // namespace korvel
