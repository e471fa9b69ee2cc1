#include "KORVELRuntimeService/RuntimeService.h"

namespace korvel::runtime {

// The three calls arrive with command execution and streaming; until then every call is refused.
void RuntimeService::sendWithCommandData(std::string, KORVELRuntimeDataReply reply) {
    reply(std::nullopt, std::make_exception_ptr(MessageError("The runtime service does not run commands yet.")));
}

void RuntimeService::streamWithCommandData(std::string, std::shared_ptr<KORVELRuntimeEventSink>, KORVELRuntimeErrorReply reply) {
    reply(std::make_exception_ptr(MessageError("The runtime service does not stream yet.")));
}

void RuntimeService::cancelWithRequestID(UUID, KORVELRuntimeBooleanReply reply) { reply(false); }

}  // namespace korvel::runtime
