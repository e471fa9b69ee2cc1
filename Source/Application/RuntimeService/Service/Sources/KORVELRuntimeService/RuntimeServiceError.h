#pragma once

#include <optional>
#include <string>

#include "KORVELCore/Memory/LocalMemoryRecords.h"
#include "KORVELPlatform/Error.h"

namespace korvel::runtime {

// The runtime service's own refusals of a model load or a fallback configuration. Their texts
// reach the application as the message of a `failed` event with `insufficientMemory`.
class RuntimeServiceError final : public Error {
public:
    enum class Case { memoryAdmission, memoryCommitFailed, fallbackConfigurationRejected };

    // The ledger refused the load; the record says why.
    static RuntimeServiceError memoryAdmission(LocalMemoryAdmissionRecord record);
    static RuntimeServiceError memoryCommitFailed() { return RuntimeServiceError(Case::memoryCommitFailed, std::nullopt); }
    static RuntimeServiceError fallbackConfigurationRejected() {
        return RuntimeServiceError(Case::fallbackConfigurationRejected, std::nullopt);
    }

    Case kind() const { return case_; }
    // Present for `memoryAdmission` only.
    const std::optional<LocalMemoryAdmissionRecord>& record() const { return record_; }
    std::string description() const override;

private:
    RuntimeServiceError(Case kind, std::optional<LocalMemoryAdmissionRecord> record)
        : case_(kind), record_(std::move(record)) {}

    Case case_;
    std::optional<LocalMemoryAdmissionRecord> record_;
};

}  // namespace korvel::runtime
