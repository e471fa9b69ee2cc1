/*
 * Builds the memory admission error and turns each kind of service error into the text shown to
 * the user.
 */
#include "KORVELRuntimeService/RuntimeServiceError.h"

namespace korvel::runtime {

RuntimeServiceError RuntimeServiceError::memoryAdmission(LocalMemoryAdmissionRecord record) {
    return RuntimeServiceError(Case::memoryAdmission, std::move(record));
}

std::string RuntimeServiceError::description() const {
    switch (case_) {
        case Case::memoryAdmission: {
            // Relies on the memoryAdmission factory, which stores a record with this case.
            const LocalMemoryAdmissionRecord& admission = *record_;
            // The required size can be absent: 100 needed with 40 free reads "required 100 bytes,
            // available 40 bytes", an absent size "required unknown bytes".
            const std::string required =
                admission.requiredBytes ? std::to_string(*admission.requiredBytes) : std::string("unknown");
            return "Local memory admission blocked this load (" + std::string(rawValue(admission.reasonCode)) +
                   "); required " + required + " bytes, available " + std::to_string(admission.availableBytes) +
                   " bytes.";
        }
        case Case::memoryCommitFailed:
            return "Local memory admission could not commit the load reservation.";
        case Case::fallbackConfigurationRejected:
            return "The protected fallback identity or memory envelope could not be configured safely.";
    }
    return {};
}

}  // namespace korvel::runtime
