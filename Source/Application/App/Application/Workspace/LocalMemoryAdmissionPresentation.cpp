/*
 * Chooses between the shared reason table and the fixed text for an absent reason, so only a
 * present reason is dereferenced.
 */
#include "Application/Workspace/LocalMemoryAdmissionPresentation.h"

#include "Application/Workspace/LocalMemoryAdmissionReasonText.h"

namespace korvel::LocalMemoryAdmissionPresentation {

std::string message(const std::optional<LocalMemoryReasonCode>& reason) {
    return reason ? localMemoryAdmissionReasonText(*reason) : std::string(unknownReasonMessage);
}

}  // namespace korvel::LocalMemoryAdmissionPresentation
