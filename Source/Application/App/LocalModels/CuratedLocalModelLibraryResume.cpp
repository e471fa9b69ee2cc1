// What happens to a download that stops before it is installed: the automatic resume after a
// network interruption (its back-off, its one retry task and the preference that turns it off),
// the reaction to the network path, and the user's cancel, pause and discard. None of these
// touches the files of a running installation: they tell the installer what the coming
// cancellation means and let the installation run settle the state.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "LocalModels/CuratedLocalModelLibrary.h"
#include "LocalModels/ManagedModelDownloadJournal.h"

namespace korvel {

namespace {

using Lifetime = std::weak_ptr<CuratedLocalModelLibrary*>;
using Disposition = ManagedModelInstaller::CancellationDisposition;

// Compared with a greater-than sign, so a journal count of 7 still schedules a retry and 8 is the
// first that gives up.
constexpr std::int64_t retryLimit = 7;
constexpr const char* retriesExhaustedMessage = "Automatic retry stopped after repeated failures. Select Resume to try again.";
constexpr const char* automaticResumeDisabledMessage = "Automatic resume is disabled in Settings.";

// Seconds before retry number `retryCount` + 1: 1, 2, 4, 8, 16, then 32.
double backoffSeconds(std::int64_t retryCount) {
    // The clamp keeps the exponent between 0 and 5: a count of 3 gives 8 seconds, 7 gives 32, and
    // a negative count is treated as 0.
    return std::min(std::exp2(static_cast<double>(std::clamp<std::int64_t>(retryCount, 0, 5))), 60.0);
}

// The journal state that matches a model's state when the preference changes.
ManagedModelDownloadJobState journalState(const std::map<std::string, LocalModelState>& states, const std::string& modelID) {
    const auto found = states.find(modelID);
    // A model without a recorded state is written as waiting, which leaves it eligible for an
    // automatic resume.
    if (found == states.end()) return ManagedModelDownloadJobState::waitingForNetwork;
    switch (found->second.kind()) {
    case LocalModelState::Case::retryScheduled: return ManagedModelDownloadJobState::retryScheduled;
    case LocalModelState::Case::paused: return ManagedModelDownloadJobState::pausedByUser;
    case LocalModelState::Case::failed: return ManagedModelDownloadJobState::needsAttention;
    default: return ManagedModelDownloadJobState::waitingForNetwork;
    }
}

bool isInterrupted(const std::map<std::string, LocalModelState>& states, const std::string& modelID) {
    // Tells stopped downloads from running, installed or absent ones; both the automatic resume
    // and the user's discard depend on it.
    const auto found = states.find(modelID);
    if (found == states.end()) return false;
    switch (found->second.kind()) {
    case LocalModelState::Case::waitingForNetwork:
    case LocalModelState::Case::retryScheduled:
    case LocalModelState::Case::paused:
    case LocalModelState::Case::failed: return true;
    default: return false;
    }
}

}  // namespace

void CuratedLocalModelLibrary::setState(const std::string& modelID, LocalModelState state) {
    states_.modify([&](std::map<std::string, LocalModelState>& states) { states.insert_or_assign(modelID, std::move(state)); });
}

// Changes an existing journal entry and never creates one. Retained bytes and the update time are
// set after the callback, so callers need not supply them and cannot override them. Errors are
// swallowed: the state in memory then stands although the journal lags behind.
void CuratedLocalModelLibrary::rewriteJournal(const CuratedModel& model, const std::function<void(ManagedModelDownloadJob&)>& change) const {
    try {
        auto job = ManagedModelDownloadJournal::load(model, root_);
        if (!job) return;
        change(*job);
        job->retainedBytes = ManagedModelInstaller::resumableRetainedBytes(model, root_);
        job->updatedAt = now_();
        ManagedModelDownloadJournal::save(*job, root_);
    } catch (...) {
    }
}

void CuratedLocalModelLibrary::cancelRetry() {
    if (const auto& retry = retryTask_()) {
        retry->cancel();
        // Emptying the slot matters as much as cancelling, because a filled retryTask_ blocks any
        // new schedule.
        retryTask_.set(std::nullopt);
    }
}

void CuratedLocalModelLibrary::networkPathDidChange(bool available) {
    registrar_.assertOnExecutor();
    // Recorded even during maintenance, so that the resume at the end of archive maintenance works
    // from the current value.
    networkAvailable_.set(available);
    if (isLibraryMaintenanceInProgress()) return;
    if (available) {
        resumeFirstEligibleDownload();
        return;
    }
    // Losing the network does not cancel a pending retry. When that retry fires, retryFired finds
    // the network gone and puts the model back to waiting.
    if (!installTask_() || !activeInstallationModelID_()) return;
    const auto model = catalogueModel(*activeInstallationModelID_());
    if (!model) return;
    setState(model->id, LocalModelState::waitingForNetwork(ManagedModelInstaller::resumableProgress(*model, root_).value_or(0)));
    stopInstallation(Disposition::waitForNetwork);
}

void CuratedLocalModelLibrary::stopInstallation(Disposition disposition) {
    const std::optional<LocalModelLibraryTask> task = installTask_();
    // The run number is taken now, not when the task executes, so the disposition is tied to the
    // installation that was current at the call and not to a later one.
    const std::uint64_t run = installationRun_;
    performAuxiliaryTask([installer = installer_, task, run, disposition]() -> Task<void> {
        // The installer reads the disposition when the cancellation reaches it, so it goes first.
        co_await installer->setCancellationDisposition(disposition, run);
        if (task) task->cancel();
    });
}

void CuratedLocalModelLibrary::resumeFirstEligibleDownload() {
    registrar_.assertOnExecutor();
    // An installation or a scheduled retry occupies the single slot, so this can be called freely
    // whenever conditions change.
    if (isLibraryMaintenanceInProgress() || !automaticallyResumesInterruptedDownloads_() || !networkAvailable_() || installTask_() ||
        retryTask_() || !catalogue_()) {
        return;
    }
    for (const CuratedModel& model : catalogue_()->models) {
        // The state in memory is tested before the journal is read, which spares a disk read for
        // models that are not interrupted.
        if (!isInterrupted(states_(), model.id)) continue;
        const auto job = ManagedModelDownloadJournal::load(model, root_);
        // A pause by the user and an exhausted retry count both survive a returning network: these
        // models wait until the user acts.
        if (!job || !job->automaticResumeEnabled || job->state == ManagedModelDownloadJobState::pausedByUser ||
            job->state == ManagedModelDownloadJobState::needsAttention) {
            continue;
        }
        scheduleAutomaticResume(model, std::nullopt);
        // Stops at the first match in catalogue order, because only one retry may be pending.
        return;
    }
}

// Sets up one delayed restart. The conditions are checked again because callers other than
// resumeFirstEligibleDownload may arrive with a server-supplied delay. Without a journal entry
// that allows resuming, nothing is scheduled and the state stays as it is.
void CuratedLocalModelLibrary::scheduleAutomaticResume(const CuratedModel& model, std::optional<double> serverRetryAfter) {
    registrar_.assertOnExecutor();
    if (isLibraryMaintenanceInProgress() || !automaticallyResumesInterruptedDownloads_() || !networkAvailable_() || installTask_() ||
        retryTask_() || !hasAcceptedAcknowledgement(model)) {
        return;
    }
    const auto job = ManagedModelDownloadJournal::load(model, root_);
    if (!job || !job->automaticResumeEnabled) return;

    if (job->retryCount > retryLimit) {
        setState(model.id, LocalModelState::failed(retriesExhaustedMessage));
        rewriteJournal(model, [](ManagedModelDownloadJob& rewritten) {
            // needsAttention takes the model out of resumeFirstEligibleDownload, so a network
            // change does not restart the cycle.
            rewritten.state = ManagedModelDownloadJobState::needsAttention;
            rewritten.lastError = retriesExhaustedMessage;
            rewritten.nextRetryAt.reset();
        });
        return;
    }

    // An infinite or NaN value would make the date and the deadline below meaningless, so it
    // counts as 0.
    const double server = serverRetryAfter && std::isfinite(*serverRetryAfter) ? *serverRetryAfter : 0;
    // The longer wait wins. With a count of 3, a server value of 120 gives 120 seconds, while 5
    // gives the back-off's 8; a negative value loses as well.
    const double delay = std::max(server, backoffSeconds(job->retryCount));
    const Date nextRetryAt = now_().addingSeconds(delay);
    setState(model.id, LocalModelState::retryScheduled(ManagedModelInstaller::resumableProgress(model, root_).value_or(0), nextRetryAt));
    rewriteJournal(model, [&](ManagedModelDownloadJob& rewritten) {
        rewritten.state = ManagedModelDownloadJobState::retryScheduled;
        rewritten.lastError.reset();
        rewritten.nextRetryAt = nextRetryAt;
    });

    // The same delay is expressed twice: nextRetryAt is a date for the state and the journal,
    // while the actual wait uses a deadline on continuousClock_.
    const auto deadline = continuousClock_.now() + std::chrono::duration_cast<ContinuousClock::duration>(std::chrono::duration<double>(delay));
    LocalModelLibraryTask task(main_, runRetry(Lifetime(lifetime_), model, continuousClock_, deadline));
    // Stored before the start, so the slot is already filled when retryFired comes to clear it.
    retryTask_.set(task);
    task.start();
}

// Takes all it needs as parameters and holds the library only weakly, so a sleeping retry does not
// rely on the library still existing when it wakes.
Task<void> CuratedLocalModelLibrary::runRetry(Lifetime weak, CuratedModel model, ContinuousClock clock, ContinuousClock::time_point deadline) {
    try {
        co_await sleepUntil(std::move(clock), deadline);
    } catch (const CancellationError&) {
    }
    // Both ways out of the sleep meet here. Without this test a cancelled retry would still call
    // retryFired, which could empty a slot that by then belongs to a newer retry.
    if ((co_await currentStopToken()).stop_requested()) co_return;
    if (const auto alive = weak.lock()) (*alive)->retryFired(model);
}

void CuratedLocalModelLibrary::retryFired(const CuratedModel& model) {
    // Maintenance cancels and clears the retry itself.
    if (isLibraryMaintenanceInProgress()) return;
    // This retry is finished, and its slot has to be free before the installation starts or a
    // later resume is scheduled.
    retryTask_.set(std::nullopt);
    if (networkAvailable_() && !installTask_()) {
        startInstallation(model, true, true, false);
        return;
    }
    setState(model.id, LocalModelState::waitingForNetwork(ManagedModelInstaller::resumableProgress(model, root_).value_or(0)));
}

void CuratedLocalModelLibrary::pauseAutomaticResume(const CuratedModel& model) {
    registrar_.assertOnExecutor();
    if (isLibraryMaintenanceInProgress()) return;
    const auto found = states_().find(model.id);
    // Applies to a download that is waiting, not to one that is running; pauseInstallation handles
    // the latter.
    if (found == states_().end() || (found->second.kind() != LocalModelState::Case::waitingForNetwork &&
                                     found->second.kind() != LocalModelState::Case::retryScheduled)) {
        return;
    }
    cancelRetry();
    setState(model.id, LocalModelState::paused(ManagedModelInstaller::resumableProgress(model, root_).value_or(0)));
    rewriteJournal(model, [](ManagedModelDownloadJob& rewritten) {
        rewritten.state = ManagedModelDownloadJobState::pausedByUser;
        // Two marks keep the model paused: the state and this flag. scheduleAutomaticResume looks
        // at the flag alone, so the state would not be enough.
        rewritten.automaticResumeEnabled = false;
        rewritten.lastError.reset();
        rewritten.nextRetryAt.reset();
    });
}

void CuratedLocalModelLibrary::setAutomaticallyResumesInterruptedDownloads(bool enabled) {
    registrar_.assertOnExecutor();
    if (isLibraryMaintenanceInProgress()) return;
    automaticallyResumesInterruptedDownloads_.set(enabled);
    // The preference is applied in memory even when there is no defaults store to keep it in.
    if (defaults_) defaults_->setBoolean(automaticResumeKey, enabled);
    if (!enabled) cancelRetry();
    if (!catalogue_()) return;
    for (const CuratedModel& model : catalogue_()->models) {
        const auto found = states_().find(model.id);
        // With the retry cancelled, a scheduled state would promise a restart that no longer
        // comes. It is changed before journalState reads it, so the journal records
        // waitingForNetwork too.
        if (!enabled && found != states_().end() && found->second.kind() == LocalModelState::Case::retryScheduled) {
            setState(model.id, LocalModelState::waitingForNetwork(ManagedModelInstaller::resumableProgress(model, root_).value_or(0)));
        }
        const ManagedModelDownloadJobState state = journalState(states_(), model.id);
        rewriteJournal(model, [&](ManagedModelDownloadJob& rewritten) {
            // Enabling the preference sets the flag for paused and failed models as well, but they
            // keep pausedByUser or needsAttention and are therefore still passed over by the
            // automatic resume.
            rewritten.state = state;
            rewritten.automaticResumeEnabled = enabled;
            rewritten.lastError = enabled ? std::nullopt : std::optional<std::string>(automaticResumeDisabledMessage);
            rewritten.nextRetryAt.reset();
        });
    }
    // Comes after the loop because the resume reads the flag from the journals just rewritten.
    if (enabled) resumeFirstEligibleDownload();
}

void CuratedLocalModelLibrary::cancelInstallation() {
    registrar_.assertOnExecutor();
    if (isLibraryMaintenanceInProgress()) return;
    stopInstallation(Disposition::discard);
}

void CuratedLocalModelLibrary::pauseInstallation() {
    registrar_.assertOnExecutor();
    if (isLibraryMaintenanceInProgress()) return;
    // Prevents a pending retry from starting the download again after the user has paused it.
    cancelRetry();
    stopInstallation(Disposition::pauseByUser);
}

void CuratedLocalModelLibrary::discardPausedInstallation(const CuratedModel& model) {
    registrar_.assertOnExecutor();
    if (isLibraryMaintenanceInProgress() || !isInterrupted(states_(), model.id)) return;
    // The retry must be gone before the files are removed, or it could start an installation in
    // the folder being deleted.
    cancelRetry();
    FileManager* fileManager = fileManager_;
    // The task owns copies of the model, the root and the installer handle and reaches the library
    // through the weak lifetime. If the library has gone by the end, the files are still removed
    // and the result is dropped.
    performAuxiliaryTask([weak = Lifetime(lifetime_), installer = installer_, model, root = root_, fileManager]() -> Task<void> {
        std::exception_ptr failure;
        try {
            co_await installer->removeStaging(model, root, false, *fileManager);
        } catch (...) {
            failure = std::current_exception();
        }
        if (const auto alive = weak.lock()) (*alive)->settleDiscard(model, failure);
    });
}

// Settles the model once removeStaging has ended. Success lets the next queued download begin; on
// failure the same text goes to the model's state and to the library-wide message, and the queue
// is not advanced from here.
void CuratedLocalModelLibrary::settleDiscard(const CuratedModel& model, const std::exception_ptr& failure) {
    if (!failure) {
        setState(model.id, LocalModelState::notInstalled());
        startNextQueuedDownloadIfPossible();
        return;
    }
    const std::string description = errorDescription(failure);
    setState(model.id, LocalModelState::failed(description));
    errorMessage_.set(description);
}

void CuratedLocalModelLibrary::finishFactoryReset(const UUID& lease) {
    registrar_.assertOnExecutor();
    // A lease that is not current is ignored. Unlike finishArchiveMaintenance, this resumes no
    // download, as the preparation has emptied the queue and removed the staged files.
    if (factoryResetLease_() == lease) factoryResetLease_.set(std::nullopt);
}

}  // namespace korvel
