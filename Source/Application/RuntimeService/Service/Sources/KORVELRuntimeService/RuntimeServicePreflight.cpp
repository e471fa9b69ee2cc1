#include "KORVELRuntimeService/RuntimeService.h"

namespace korvel::runtime {

Task<RuntimeEvent> RuntimeService::handlePreflight(RuntimeCommand) {
    throw MessageError("Preflight measurement is not available in this build.");
    co_return RuntimeEvent{};
}

}  // namespace korvel::runtime
