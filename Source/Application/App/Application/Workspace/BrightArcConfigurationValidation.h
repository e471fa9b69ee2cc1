#pragma once

#include <string>

#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// Checks a Session's BrightArc options before a request to the BrightArc model is prepared.
struct BrightArcConfigurationValidation {
    // Builds the request from the JSON text on `pool` and answers it on the caller's executor.
    // Throws CancellationError when the calling task is cancelled before or during the build, and
    // the build's own error for options that are not valid.
    static Task<RuntimeBrightArcRequest> request(std::string configurationJSON, Executor& pool);
};

}  // namespace korvel
