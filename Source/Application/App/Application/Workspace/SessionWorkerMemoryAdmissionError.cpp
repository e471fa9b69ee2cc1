/*
 * Looks up the error's text from the record's reason code on each call.
 */
#include "Application/Workspace/SessionWorkerMemoryAdmissionError.h"

#include "Application/Workspace/LocalMemoryAdmissionReasonText.h"

namespace korvel {

std::string SessionWorkerMemoryAdmissionError::description() const { return localMemoryAdmissionReasonText(record_.reasonCode); }

}  // namespace korvel
