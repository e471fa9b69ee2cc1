/*
 * Pairs a failure case with optional details, which two of the cases use. The case is set at
 * construction and the details by the factories; from outside, the accessors only read them.
 */
#pragma once

#include <optional>
#include <string>

#include "KORVELCore/Memory/LocalMemoryRecords.h"
#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

// Why a setup Quick Test, or the setup assistant's memory-budget step, failed. The description
// is the user text.
class KORVELSetupModelQuickTestError final : public Error {
public:
    enum class Case {
        runtimeFailure,
        memoryAdmission,
        modelUnavailable,
        activeRequest,
        invalidRuntimeEvent,
        memoryBudgetBusy,
        memoryBudgetUnavailable,
        requestRejected,
        emptyOutput,
        cleanupUnconfirmed,
    };

    // For the cases without details. A `runtimeFailure` made this way reads as `unknownError`, and
    // a `memoryAdmission` as a refusal without a reason.
    explicit KORVELSetupModelQuickTestError(Case kind) : case_(kind) {}
    static KORVELSetupModelQuickTestError runtimeFailure(std::optional<RuntimeErrorCode> code, std::optional<std::string> message);
    static KORVELSetupModelQuickTestError memoryAdmission(std::optional<LocalMemoryReasonCode> reason);

    Case kind() const { return case_; }
    const std::optional<RuntimeErrorCode>& errorCode() const { return errorCode_; }
    const std::optional<std::string>& message() const { return message_; }
    const std::optional<LocalMemoryReasonCode>& reason() const { return reason_; }
    std::string description() const override;

private:
    Case case_;
    // This and the message are set by runtimeFailure() alone, and either may still be absent.
    std::optional<RuntimeErrorCode> errorCode_;
    std::optional<std::string> message_;
    // Set by memoryAdmission() alone.
    std::optional<LocalMemoryReasonCode> reason_;
};

}  // namespace korvel
