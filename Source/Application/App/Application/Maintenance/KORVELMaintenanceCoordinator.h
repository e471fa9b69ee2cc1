#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "Backup/KORVELMaintenanceProgress.h"
#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"
#include "KORVELCore/Foundation/Date.h"

namespace korvel {

// Whether a maintenance operation (backup, restore, Client-connections archive, factory reset,
// clear data) is running, how far it has got, how long it should still take and how it ended.
// The actions start and end operations through it; the status area shows it; the quit sequence
// refuses to quit while it runs. It holds no files, starts no work and reads no clock: every date
// comes from the caller.
//
// Every property is observable and equality-gated. Bound to the main executor.
class KORVELMaintenanceCoordinator final {
public:
    enum class Outcome { completed, cancelled, failed };

    explicit KORVELMaintenanceCoordinator(Executor& mainExecutor);
    KORVELMaintenanceCoordinator(const KORVELMaintenanceCoordinator&) = delete;
    KORVELMaintenanceCoordinator& operator=(const KORVELMaintenanceCoordinator&) = delete;

    ObservationRegistrar registrar;
    Observed<bool> isRunning{registrar, "isRunning", false};
    Observed<bool> isStatusCollapsed{registrar, "isStatusCollapsed", false};
    // How the last operation ended; none while running and after dismissal.
    Observed<std::optional<Outcome>> outcome{registrar, "outcome"};
    // The caller's success sentence, or the failure's description.
    Observed<std::optional<std::string>> notice{registrar, "notice"};
    Observed<std::optional<KORVELMaintenanceProgress>> progress{registrar, "progress"};
    Observed<std::optional<Date>> startedAt{registrar, "startedAt"};
    // A file or folder the user may reveal after success.
    Observed<std::optional<std::filesystem::path>> revealURL{registrar, "revealURL"};
    Observed<std::optional<double>> estimatedRemainingSeconds{registrar, "estimatedRemainingSeconds"};
    Observed<std::optional<Date>> estimatedCompletionAt{registrar, "estimatedCompletionAt"};

    // Starts an operation with its first phase; false, changing nothing, while one runs.
    bool begin(KORVELMaintenanceOperation operation, std::string phase, Date at);
    // Stores a report and refreshes the estimate; ignored while nothing runs.
    void update(const KORVELMaintenanceProgress& report, Date at);
    // Ends the running operation: cancelled for a CancellationError (the notice kept), otherwise
    // failed with the error's description as notice. Ignored while nothing runs.
    void fail(std::exception_ptr error);
    template <class E>
    void fail(const E& error) {
        fail(std::make_exception_ptr(error));
    }
    void finish(Outcome outcome);
    // Flips the collapsed flag while there is progress to show.
    void toggleStatusDetails();
    // Clears a finished status; nothing while running.
    void dismissStatus();

    // The estimator's phase identity: "<operation>|<phase>|<unit or none>|<total or 0>".
    static std::string phaseIdentity(const KORVELMaintenanceProgress& report);
    // The shortest gap between two rate samples, in seconds.
    static constexpr double minimumSampleInterval = 0.35;

private:
    void resetEstimator();

    std::optional<Date> lastProgressDate_;
    std::optional<std::uint64_t> lastCompleted_;
    std::optional<double> smoothedUnitsPerSecond_;
    std::optional<std::string> phaseIdentity_;
};

}  // namespace korvel
