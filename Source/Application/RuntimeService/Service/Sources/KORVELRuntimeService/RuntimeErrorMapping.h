#pragma once

#include <exception>

#include "KORVELCore/Runtime/RuntimeCommand.h"
#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELRuntimeEngine/EngineError.h"

namespace korvel::runtime {

// The protocol's error code for each engine refusal; sent commands and streams share it.
RuntimeErrorCode runtimeErrorCode(EngineError::Case engineCase);

// The single reply to a sent command whose handler failed with `error`: `cancelled` for a
// cancellation; otherwise `failed` with the engine's code, `insufficientMemory` for the service's
// own refusals, and for anything else `outputBudgetFailed` on `preflight` and `generate`,
// `modelLoadFailed` on every other kind; the message is the error's description.
RuntimeEvent commandFailureEvent(const RuntimeCommand& command, const std::exception_ptr& error);

}  // namespace korvel::runtime
