#include "KORVELRuntimeService/RuntimeService.h"

namespace korvel::runtime {

void RuntimeService::streamWithCommandData(std::string, std::shared_ptr<KORVELRuntimeEventSink>, KORVELRuntimeErrorReply reply) {
    reply(std::make_exception_ptr(MessageError("The runtime service does not stream yet.")));
}

}  // namespace korvel::runtime
