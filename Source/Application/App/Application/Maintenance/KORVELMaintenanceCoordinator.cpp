/*
 * Tracks one maintenance operation at a time and estimates its remaining time from successive
 * progress reports. An operation opens with begin, is fed through update and closes through
 * finish, which fail also uses after choosing the outcome. The estimator compares each report with
 * a stored baseline of date and completed units, and starts afresh whenever the phase identity
 * changes. Progress and start date outlive the end of the operation until dismissStatus or the
 * next begin replaces them.
 */
#include "Application/Maintenance/KORVELMaintenanceCoordinator.h"

#include <cmath>

#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

KORVELMaintenanceCoordinator::KORVELMaintenanceCoordinator(Executor& mainExecutor) : registrar(mainExecutor) {}

std::string KORVELMaintenanceCoordinator::phaseIdentity(const KORVELMaintenanceProgress& report) {
    const std::string unit = report.unit ? std::string(rawValue(*report.unit)) : std::string("none");
    // An unknown total and a total of 0 give the same identity. A changed total counts as a new
    // phase, because the old rate and remainder no longer apply.
    return std::string(rawValue(report.operation)) + "|" + report.phase + "|" + unit + "|" + std::to_string(report.total.value_or(0));
}

bool KORVELMaintenanceCoordinator::begin(KORVELMaintenanceOperation operation, std::string phase, Date at) {
    if (isRunning()) return false;
    notice.set(std::nullopt);
    startedAt.set(at);
    KORVELMaintenanceProgress first;
    first.operation = operation;
    first.phase = std::move(phase);
    progress.set(std::move(first));
    revealURL.set(std::nullopt);
    outcome.set(std::nullopt);
    isStatusCollapsed.set(false);
    estimatedRemainingSeconds.set(std::nullopt);
    estimatedCompletionAt.set(std::nullopt);
    resetEstimator();
    // Set last, so whoever sees the operation running finds the previous one's results already
    // cleared.
    isRunning.set(true);
    return true;
}

void KORVELMaintenanceCoordinator::update(const KORVELMaintenanceProgress& report, Date at) {
    if (!isRunning()) return;
    const std::string identity = phaseIdentity(report);
    // The first report after begin always lands here, as resetEstimator cleared the identity. It
    // only stores the baseline; a rate needs a second report.
    if (phaseIdentity_ != identity) {
        phaseIdentity_ = identity;
        lastProgressDate_ = at;
        lastCompleted_ = report.completed;
        smoothedUnitsPerSecond_.reset();
        estimatedRemainingSeconds.set(std::nullopt);
        estimatedCompletionAt.set(std::nullopt);
    } else if (report.completed && report.total) {
        const std::uint64_t completed = *report.completed;
        const std::uint64_t total = *report.total;
        // Requiring growth since the baseline also keeps the unsigned subtraction below from
        // wrapping when a count goes backwards.
        if (completed < total && lastProgressDate_ && lastCompleted_ && *lastCompleted_ < completed) {
            const double elapsed = at.timeIntervalSinceReferenceDate - lastProgressDate_->timeIntervalSinceReferenceDate;
            // A report that comes too soon leaves the baseline alone, so its units count towards
            // the next sample. A date earlier than the baseline gives a negative gap and is
            // skipped likewise.
            if (elapsed >= minimumSampleInterval) {
                const double rate = static_cast<double>(completed - *lastCompleted_) / elapsed;
                if (rate > 0 && std::isfinite(rate)) {
                    // The first rate is taken as it is, later ones weigh a quarter. With 100
                    // units/s held and 100 new units in 0.5 s, the rate is 200 and the result 0.25
                    // * 200 + 0.75 * 100 = 125; 500 units left then take 4 s.
                    smoothedUnitsPerSecond_ = smoothedUnitsPerSecond_ ? 0.25 * rate + 0.75 * *smoothedUnitsPerSecond_ : rate;
                    const double remaining = static_cast<double>(total - completed) / *smoothedUnitsPerSecond_;
                    estimatedRemainingSeconds.set(remaining);
                    estimatedCompletionAt.set(at.addingSeconds(remaining));
                }
                lastProgressDate_ = at;
                lastCompleted_ = completed;
            }
        }
        // Divided as doubles: a total of 0 gives infinity or NaN, never a trap.
        if (static_cast<double>(completed) / static_cast<double>(total) >= 1) {
            estimatedRemainingSeconds.set(0.0);
            estimatedCompletionAt.set(at);
        }
    }
    progress.set(report);
}

void KORVELMaintenanceCoordinator::fail(std::exception_ptr error) {
    if (!isRunning()) return;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        // Cancellation sets no notice, and must be caught ahead of the general handlers to avoid
        // ending as a failure.
        finish(Outcome::cancelled);
        return;
    } catch (const Error& described) {
        notice.set(described.description());
    } catch (const std::exception& foreign) {
        notice.set(std::string(foreign.what()));
    } catch (...) {
        notice.set(std::string("The operation couldn’t be completed."));
    }
    finish(Outcome::failed);
}

void KORVELMaintenanceCoordinator::finish(Outcome result) {
    outcome.set(result);
    isRunning.set(false);
    estimatedRemainingSeconds.set(std::nullopt);
    estimatedCompletionAt.set(std::nullopt);
    resetEstimator();
}

void KORVELMaintenanceCoordinator::toggleStatusDetails() {
    if (!progress()) return;
    isStatusCollapsed.set(!isStatusCollapsed());
}

void KORVELMaintenanceCoordinator::dismissStatus() {
    if (isRunning()) return;
    progress.set(std::nullopt);
    startedAt.set(std::nullopt);
    outcome.set(std::nullopt);
    notice.set(std::nullopt);
    revealURL.set(std::nullopt);
    isStatusCollapsed.set(false);
}

void KORVELMaintenanceCoordinator::resetEstimator() {
    lastProgressDate_.reset();
    lastCompleted_.reset();
    smoothedUnitsPerSecond_.reset();
    phaseIdentity_.reset();
}

}  // namespace korvel
