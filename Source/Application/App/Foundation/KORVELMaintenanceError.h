#pragma once

#include <cstdint>
#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// Why a data maintenance operation (backup, restore, clearing data, factory reset) refused or
// stopped. The description is the user-facing text; values compare equal when they are the same
// case with equal values.
class KORVELMaintenanceError final : public Error {
public:
    enum class Case {
        modelInstallationUnavailable,
        partialRestore,
        partialClear,
        partialFactoryReset,
        activeRequest,
        modelOperationInProgress,
        repositoryUnavailable,
        persistenceUnavailable,
        unsavedChanges,
        backupSelectionChanged,
        unsupportedModelBackup,
        couldNotReleaseModels,
    };

    // How far a restore got before it stopped.
    struct RestoreProgress {
        std::int64_t projects = 0;
        std::int64_t folders = 0;
        std::int64_t sessions = 0;
        std::int64_t attachments = 0;
        friend bool operator==(const RestoreProgress&, const RestoreProgress&) = default;
    };

    // How far a clear got before it stopped.
    struct ClearProgress {
        std::int64_t sessions = 0;
        std::int64_t folders = 0;
        std::int64_t notebooks = 0;
        std::int64_t sessionsUnassigned = 0;
        friend bool operator==(const ClearProgress&, const ClearProgress&) = default;
    };

    static KORVELMaintenanceError modelInstallationUnavailable(std::string modelID);
    static KORVELMaintenanceError partialRestore(RestoreProgress progress, std::string reason);
    static KORVELMaintenanceError partialClear(ClearProgress progress, std::string reason);
    static KORVELMaintenanceError partialFactoryReset(std::int64_t models, std::string reason);
    explicit KORVELMaintenanceError(Case kind) : case_(kind) {}

    Case kind() const { return case_; }
    // The model identifier or the reason; empty for the cases without one.
    const std::string& text() const { return text_; }
    const RestoreProgress& restoreProgress() const { return restore_; }
    const ClearProgress& clearProgress() const { return clear_; }
    std::int64_t models() const { return models_; }

    std::string description() const override;

    friend bool operator==(const KORVELMaintenanceError& a, const KORVELMaintenanceError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_ && a.restore_ == b.restore_ && a.clear_ == b.clear_ && a.models_ == b.models_;
    }

private:
    Case case_;
    std::string text_;
    RestoreProgress restore_;
    ClearProgress clear_;
    std::int64_t models_ = 0;
};

}  // namespace korvel
