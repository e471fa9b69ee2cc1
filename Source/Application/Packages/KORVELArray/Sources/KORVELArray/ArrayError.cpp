/*
 * Keeps the numbers of a failed allocation and builds the message from them on request. When the
 * system refused, the text leaves out the active bytes and the limit, since that case is not
 * reported as a limit being reached.
 */
#include "KORVELArray/ArrayError.h"

namespace korvel::mx {

MemoryLimitError::MemoryLimitError(std::uint64_t requestedBytes, std::uint64_t activeBytes,
                                   std::uint64_t limitBytes, bool systemRefused)
    : requestedBytes_(requestedBytes),
      activeBytes_(activeBytes),
      limitBytes_(limitBytes),
      systemRefused_(systemRefused) {}

std::string MemoryLimitError::description() const {
    if (systemRefused_) {
        return "The system refused an allocation of " + std::to_string(requestedBytes_) +
               " bytes for the array library.";
    }
    return "The array library could not allocate " + std::to_string(requestedBytes_) + " bytes: " +
           std::to_string(activeBytes_) + " bytes are in use and the memory limit is " +
           std::to_string(limitBytes_) + " bytes.";
}

}  // namespace korvel::mx
