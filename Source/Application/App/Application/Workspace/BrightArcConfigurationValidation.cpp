#include "Application/Workspace/BrightArcConfigurationValidation.h"

#include <stop_token>
#include <utility>

#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel {

namespace {

Task<RuntimeBrightArcRequest> build(std::string configurationJSON) {
    checkCancellation(co_await currentStopToken());
    co_return RuntimeBrightArcRequest::make(configurationJSON);
}

}  // namespace

Task<RuntimeBrightArcRequest> BrightArcConfigurationValidation::request(std::string configurationJSON, Executor& pool) {
    const std::stop_token stop = co_await currentStopToken();
    checkCancellation(stop);
    // The build shares the caller's stop token, and the wait for it ends as soon as the caller is
    // cancelled.
    OneShot<RuntimeBrightArcRequest> built = start(pool, build(std::move(configurationJSON)), stop);
    RuntimeBrightArcRequest request = co_await built;
    co_return request;
}

}  // namespace korvel
