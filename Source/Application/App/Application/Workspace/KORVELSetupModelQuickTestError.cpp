/*
 * Builds the two failures that carry details and turns each failure into its user text. The
 * factories fill the optional fields that belong to their case, and description() switches on the
 * case and reads just those fields. A refused admission takes its wording from the shared reason
 * table, apart from an absent reason and the budget reason.
 */
#include "Application/Workspace/KORVELSetupModelQuickTestError.h"

#include "Application/Workspace/LocalMemoryAdmissionReasonText.h"

namespace korvel {

KORVELSetupModelQuickTestError KORVELSetupModelQuickTestError::runtimeFailure(std::optional<RuntimeErrorCode> code,
                                                                              std::optional<std::string> message) {
    KORVELSetupModelQuickTestError error(Case::runtimeFailure);
    error.errorCode_ = code;
    error.message_ = std::move(message);
    return error;
}

KORVELSetupModelQuickTestError KORVELSetupModelQuickTestError::memoryAdmission(std::optional<LocalMemoryReasonCode> reason) {
    KORVELSetupModelQuickTestError error(Case::memoryAdmission);
    error.reason_ = reason;
    return error;
}

std::string KORVELSetupModelQuickTestError::description() const {
    switch (case_) {
        case Case::runtimeFailure: {
            // With no code and the message "Worker exited." the text is "The Local model test
            // failed (unknownError). Worker exited."; an empty message adds nothing, not even the
            // space.
            std::string text = "The Local model test failed (";
            text += errorCode_ ? std::string(rawValue(*errorCode_)) : std::string("unknownError");
            text += ").";
            if (message_ && !message_->empty()) text += " " + *message_;
            return text;
        }
        case Case::memoryAdmission:
            // Must stay ahead of the dereferences below. An error made with the plain constructor
            // also lands here, because it has no reason.
            if (!reason_) return "KORVEL could not reserve memory for the Quick Test. You can retry or choose another model.";
            // Answered before the table is asked, since the table's text speaks of the transmitted
            // context and not of the Quick Test.
            if (*reason_ == LocalMemoryReasonCode::insufficientEffectiveBudget) {
                return "The Quick Test needs more room within KORVEL’s Local memory budget. Adjust Local Memory or choose "
                       "another model.";
            }
            return localMemoryAdmissionReasonText(*reason_);
        case Case::modelUnavailable:
            return "The exact Starter model revision is not installed and available.";
        case Case::activeRequest:
            return "Finish the active Local response before testing Starter models.";
        case Case::invalidRuntimeEvent:
            return "The isolated Local runtime returned an unexpected test result.";
        case Case::memoryBudgetBusy:
            return "Finish active responses or model operations before applying the Local memory limit.";
        case Case::memoryBudgetUnavailable:
            return "Local memory controls are unavailable in this build.";
        case Case::requestRejected:
            return "The Local runtime rejected the bounded test request.";
        case Case::emptyOutput:
            return "The model completed without producing non-empty text.";
        case Case::cleanupUnconfirmed:
            return "KORVEL could not confirm that the isolated test worker stopped.";
    }
    // Every enumerator returns above, so this serves only a value outside the enumeration.
    return "The isolated Local runtime returned an unexpected test result.";
}

}  // namespace korvel
