#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "KORVELCore/Memory/LocalMemoryRecords.h"
#include "Runtime/SessionWorkerMemorySupervisor.h"

namespace korvel {

// How a setup Quick Test ended. Never stored; compared field by field.
struct KORVELSetupModelQuickTestResult {
    std::string modelID;
    // The model generated non-empty text and the test worker's exit was confirmed.
    bool passed = false;
    // User-perceived characters of the trimmed generated text; 0 when the test failed.
    std::int64_t generatedCharacterCount = 0;
    std::string message;
    // The refused load admission, when that was the cause of failure.
    std::optional<LocalMemoryAdmissionRecord> memoryAdmission;
    // The refused request admission, when that was the cause of failure.
    std::optional<SessionWorkerRequestAdmission> requestMemoryAdmission;
    // The test worker's exit was confirmed, or no worker was started.
    bool cleanupConfirmed = true;

    friend bool operator==(const KORVELSetupModelQuickTestResult&, const KORVELSetupModelQuickTestResult&) = default;
};

}  // namespace korvel
