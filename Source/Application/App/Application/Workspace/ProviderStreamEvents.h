#pragma once

#include <exception>
#include <string>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "Providers/ProviderGenerationOutcome.h"

namespace korvel {

// The runtime events a Client request is told through, built the way the Local runtime sends
// them so that both end in the same turn states, metrics and saves. Pure functions; any thread.
namespace ProviderStreamEvents {

RuntimeEvent started(const UUID& requestID);
RuntimeEvent text(const UUID& requestID, std::string piece);
RuntimeEvent completed(const UUID& requestID);
// How a request that ended with `failure` (null: the stream task was stopped) is told: a stop
// (the task's cancellation, a cancelled transfer) as `cancelled` with the disconnect notice,
// anything else as `failed` with the Client error's text or the generic transport notice.
RuntimeEvent ended(const UUID& requestID, const std::exception_ptr& failure);
// The note the assistant turn's metrics carry after a successful request.
std::string usageNote(const std::string& requestedModel, const ProviderGenerationOutcome& outcome);

}  // namespace ProviderStreamEvents

}  // namespace korvel
