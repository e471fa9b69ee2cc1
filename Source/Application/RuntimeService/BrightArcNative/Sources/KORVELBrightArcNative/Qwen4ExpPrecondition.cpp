/*
 * Raises mx::ArrayError here, so files reporting failures need not include its header.
 */
#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"

#include "KORVELArray/ArrayError.h"

namespace korvel::brightarc {

void qwen4ExpPreconditionFailure(const std::string& message) { throw mx::ArrayError(message); }

}  // namespace korvel::brightarc
