// The download queue and the installation run of the library: admission of install requests,
// the persistent queue and its draining, the background record of a queued model's terms
// acknowledgement, and the one installation task that drives the installer and settles the
// model's state when it ends.
#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "KORVELCore/Catalogue/CuratedModelCatalogueError.h"
#include "KORVELCore/Stores/ModelAcknowledgement.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "LocalModels/CuratedLocalModelLibrary.h"
#include "LocalModels/ManagedModelDownloadJournal.h"
#include "LocalModels/ManagedModelDownloadQueueStore.h"
#include "LocalModels/ManagedModelInstallError.h"
#include "LocalModels/ModelTermsAcknowledgement.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

using Lifetime = std::weak_ptr<CuratedLocalModelLibrary*>;

constexpr const char* queueSaveFailurePrefix = "KORVEL could not save the model download queue: ";

// The fraction a resumed installation starts from: that of an interrupted state, else 0.
double startingFraction(const std::map<std::string, LocalModelState>& states, const std::string& modelID) {
    const auto found = states.find(modelID);
    // A failed state is sent to 0 before its fraction is consulted, and a state that carries no
    // fraction falls to 0 on the next line. A state whose fraction() is 0.4 makes the new run
    // start its display at 0.4.
    if (found == states.end() || found->second.kind() == LocalModelState::Case::failed) return 0;
    return found->second.fraction().value_or(0);
}

}  // namespace

// Every argument is taken by value, so the request, the model and a share of the installer live in
// the coroutine frame across the suspension. Success and failure both end at the one settling
// call, with a null failure meaning that the install completed.
Task<void> CuratedLocalModelLibrary::runInstallation(Lifetime weak, std::shared_ptr<ManagedModelInstaller> installer,
                                                     ManagedModelInstaller::InstallRequest request, CuratedModel model, std::uint64_t run) {
    std::exception_ptr failure;
    try {
        co_await installer->install(std::move(request));
    } catch (...) {
        failure = std::current_exception();
    }
    // The library is reached through the weak handle only once the install has ended, so a long
    // transfer does not keep that handle alive. If the library is gone by then, nothing is
    // settled.
    if (const auto alive = weak.lock()) (*alive)->settleInstallationForRun(model, run, failure);
}

// Exceptions from the operation are swallowed here, so an operation that needs to report a failure
// must catch it itself. The task's map entry is removed whether the operation finished or threw.
Task<void> CuratedLocalModelLibrary::runAuxiliary(Lifetime weak, UUID id, std::function<Task<void>()> operation) {
    try {
        // A lambda coroutine keeps its captures in the lambda object, not in its own frame. The
        // by-value operation parameter keeps that object alive until this await returns, so it
        // must not become a reference.
        co_await operation();
    } catch (...) {
    }
    if (const auto alive = weak.lock()) {
        (*alive)->removeAuxiliaryTask(id);
    }
}

void CuratedLocalModelLibrary::hook(std::string_view point) const {
    if (testHook_) testHook_(point);
}

// Finds the model that holds up the queue: the one being installed, else the first in catalogue
// order that was interrupted or failed and still has a download journal. Without a catalogue only
// the active installation can block.
std::optional<CuratedModel> CuratedLocalModelLibrary::blockingDownloadModel() const {
    if (auto active = activeDownloadModel()) return active;
    if (!catalogue_()) return std::nullopt;
    for (const CuratedModel& model : catalogue_()->models) {
        const auto& states = states_();
        const auto found = states.find(model.id);
        if (found == states.end()) continue;
        switch (found->second.kind()) {
        case LocalModelState::Case::waitingForNetwork:
        case LocalModelState::Case::retryScheduled:
        case LocalModelState::Case::paused:
        case LocalModelState::Case::failed:
            // The state alone does not block; a journal must load as well. A failed model with no
            // journal is passed over and lets the queue move on.
            if (ManagedModelDownloadJournal::load(model, root_)) return model;
            break;
        default: break;
        }
    }
    return std::nullopt;
}

// Positions count from 1, so the front of the queue, index 0, is reported as 1. An absent model
// gives nullopt, which callers also use as a membership test.
std::optional<std::size_t> CuratedLocalModelLibrary::queuePosition(const CuratedModel& model) const {
    const auto& queue = downloadQueue_();
    for (std::size_t index = 0; index < queue.size(); ++index) {
        if (queue[index].modelID == model.id) return index + 1;
    }
    return std::nullopt;
}

// A failed save is reported through the error message and not to the caller. The queue in memory
// keeps its change and the calling code carries on.
void CuratedLocalModelLibrary::persistDownloadQueue() {
    try {
        ManagedModelDownloadQueueStore::save(downloadQueue_(), root_);
    } catch (...) {
        errorMessage_.set(queueSaveFailurePrefix + errorDescription(std::current_exception()));
    }
}

void CuratedLocalModelLibrary::clearDownloadQueueNotice() {
    registrar_.assertOnExecutor();
    downloadQueueNotice_.set(std::nullopt);
}

// The random id ties the running coroutine to its entry in the map, so that runAuxiliary can
// remove exactly that entry when the operation ends.
void CuratedLocalModelLibrary::performAuxiliaryTask(std::function<Task<void>()> operation) {
    registrar_.assertOnExecutor();
    const UUID id = UUID::random();
    LocalModelLibraryTask task(main_, runAuxiliary(Lifetime(lifetime_), id, std::move(operation)));
    auxiliaryTasks_.modify([&](std::map<UUID, LocalModelLibraryTask>& tasks) { tasks.insert_or_assign(id, task); });
    // The task's first step is posted to the main executor, so the entry exists before it runs.
    task.start();
}

void CuratedLocalModelLibrary::removeAuxiliaryTask(const UUID& id) {
    if (auxiliaryTasks_().contains(id)) auxiliaryTasks_.modify([&](std::map<UUID, LocalModelLibraryTask>& tasks) { tasks.erase(id); });
}

// Starts the model directly when nothing is running, blocking or queued; otherwise the request
// goes through the queue. Must be called on the registrar's executor, and does nothing during
// library maintenance.
void CuratedLocalModelLibrary::install(const CuratedModel& model, bool acceptedTerms, bool authorizedNetworkDownload) {
    registrar_.assertOnExecutor();
    if (isLibraryMaintenanceInProgress()) return;
    const auto blocking = blockingDownloadModel();
    const bool startsAtOnce = !installTask_() && !blocking && downloadQueue_().empty();
    // The blocking model itself bypasses the queue, because queueing it behind its own
    // interruption would leave both stuck. With A paused and journaled, install(B) queues B while
    // install(A) restarts A at once. A request for the model already being installed also passes
    // here, and startInstallation then returns because a task is held.
    if (!startsAtOnce && activeInstallationModelID_() != model.id && (!blocking || blocking->id != model.id)) {
        enqueueInstallation(model, acceptedTerms, authorizedNetworkDownload);
        // The queue may hold entries although nothing is running or blocking, so a drain is tried
        // right after the append. It takes the front entry, which need not be the model just
        // requested.
        startNextQueuedDownloadIfPossible();
        return;
    }
    // An acknowledgement on record stands in for both consent flags and is not recorded again.
    // Without one, the caller's own flags go to the installer together with the request to record
    // them.
    if (hasAcceptedAcknowledgement(model)) {
        startInstallation(model, true, true, false);
    } else {
        startInstallation(model, acceptedTerms, authorizedNetworkDownload, true);
    }
}

// Each check that fails returns before the queue is touched. Models that are not installable,
// already installed or currently installing are dropped silently; the other refusals after the
// maintenance check set an error message or a notice.
void CuratedLocalModelLibrary::enqueueInstallation(const CuratedModel& model, bool acceptedTerms, bool authorizedNetworkDownload) {
    if (isLibraryMaintenanceInProgress()) return;
    if (const auto& provider = localMemoryBudgetGiBProvider_()) {
        const std::int64_t budget = provider();
        if (!model.fitsLocalMemoryBudget(budget)) {
            errorMessage_.set(model.displayName + " needs a Local memory budget above " + std::to_string(model.localBudgetRequirementGiB().value_or(0)) +
                              " GiB. Increase the budget in Settings if this computer supports that budget.");
            return;
        }
    }
    if (!model.isInstallableInBundledCatalogue() || isInstalled(model.id) || activeInstallationModelID_() == model.id) return;
    // Keeps at most one entry per model; a repeated request only reports the existing position.
    if (const auto position = queuePosition(model)) {
        downloadQueueNotice_.set(model.displayName + " is already in download queue position " + std::to_string(*position) + ".");
        return;
    }
    if (!catalogue_()) return;
    const bool onRecord = hasAcceptedAcknowledgement(model);
    // Both flags are needed when no acknowledgement is on record; one alone is refused.
    if (!onRecord && !(acceptedTerms && authorizedNetworkDownload)) {
        errorMessage_.set("Review the model terms and authorize its Hugging Face download before adding it to the queue.");
        return;
    }
    ManagedModelDownloadQueueItem item;
    try {
        // The revision is dereferenced just below, so its absence must be turned into an error
        // first. The catch block shows that error, or any other thrown while the item is built,
        // and the queue stays unchanged.
        if (!model.revision) throw CuratedModelCatalogueError::forModel(CuratedModelCatalogueError::Case::invalidInstallableRecord, model.id);
        item = {1, UUID::random(), model.id, model.repository, *model.revision, ManagedModelDownloadJournal::manifestSHA256(model),
                catalogue_()->acknowledgementVersion, now_()};
    } catch (...) {
        errorMessage_.set(errorDescription(std::current_exception()));
        return;
    }
    downloadQueue_.modify([&](std::vector<ManagedModelDownloadQueueItem>& queue) { queue.push_back(std::move(item)); });
    persistDownloadQueue();
    hook("queue saved");
    // The item was appended last, so the new size is its position: with two entries before it, the
    // notice says 3.
    downloadQueueNotice_.set(model.displayName + " was added to download queue position " + std::to_string(downloadQueue_().size()) +
                             ". It will start when the current download completes.");
    if (!onRecord) {
        // The mark must be set before control returns to install(), which tries to drain the queue
        // at once. Without it, a front entry whose acknowledgement is still being written would be
        // taken for one with changed terms and dropped.
        pendingQueueAcknowledgementModelIDs_.modify([&](std::set<std::string>& ids) { ids.insert(model.id); });
        recordQueuedAcknowledgement(model);
    }
}

// Writes the acknowledgement on the background executor, then settles the queue entry. The caller
// must have checked that a catalogue is loaded, since it is dereferenced here. The version and
// time are read before the task starts, so the record carries the values in force at the request.
void CuratedLocalModelLibrary::recordQueuedAcknowledgement(const CuratedModel& model) {
    const fs::path compliance = acknowledgementDataRoot(root_) / "Compliance";
    const std::string version = catalogue_()->acknowledgementVersion;
    const Date at = now_();
    Executor* background = &background_;
    performAuxiliaryTask([weak = Lifetime(lifetime_), model, compliance, version, at, background, appVersion = applicationVersion_,
                          appBuild = applicationBuild_, testHook = testHook_]() -> Task<void> {
        // The failure is held here because runAuxiliary would discard it. Then the pending mark
        // would stay set and the entry could hold up the queue for good.
        std::exception_ptr failure;
        try {
            co_await runOn(*background, [&] {
                if (testHook) testHook("recording acknowledgement");
                // Both consents are written as true because enqueueInstallation comes this far
                // without a record only when the caller gave both.
                ModelAcknowledgementStore store(compliance);
                (void)store.record(model, version, appVersion, appBuild, {true, true}, at, UUID::random());
                if (testHook) testHook("acknowledgement recorded");
            });
        } catch (...) {
            failure = std::current_exception();
        }
        const auto alive = weak.lock();
        if (!alive) co_return;
        (*alive)->settleQueuedAcknowledgement(model, failure);
    });
}

// The pending mark goes first, whatever the outcome, because the drain below refuses to start
// while the front entry carries it. If recording failed, the entry leaves the queue and the error
// is shown.
void CuratedLocalModelLibrary::settleQueuedAcknowledgement(const CuratedModel& model, const std::exception_ptr& failure) {
    pendingQueueAcknowledgementModelIDs_.modify([&](std::set<std::string>& ids) { ids.erase(model.id); });
    if (!failure) {
        startNextQueuedDownloadIfPossible();
        return;
    }
    // Erasing by predicate also copes with an entry the user removed while the acknowledgement was
    // being written.
    downloadQueue_.modify([&](std::vector<ManagedModelDownloadQueueItem>& queue) {
        std::erase_if(queue, [&](const ManagedModelDownloadQueueItem& item) { return item.modelID == model.id; });
    });
    persistDownloadQueue();
    errorMessage_.set(errorDescription(failure));
}

// Starts at most one download, and only when no maintenance, installation or blocking model stands
// in the way. It can be called after any change that might free the queue, since it returns when
// there is nothing to do.
void CuratedLocalModelLibrary::startNextQueuedDownloadIfPossible() {
    registrar_.assertOnExecutor();
    if (isLibraryMaintenanceInProgress() || installTask_() || blockingDownloadModel() || downloadQueue_().empty()) return;
    // The queue keeps its order: a front entry still waiting for its acknowledgement also holds
    // back those behind it.
    if (pendingQueueAcknowledgementModelIDs_().contains(downloadQueue_().front().modelID)) return;
    // Each pass removes one entry, so the loop ends. With A already installed, B acknowledged and
    // C behind them, A is discarded, B starts and C stays queued.
    while (!downloadQueue_().empty()) {
        // The item is copied because the erase below would invalidate a reference to the front.
        // The shortened queue is saved before the installation starts.
        const ManagedModelDownloadQueueItem item = downloadQueue_().front();
        downloadQueue_.modify([](std::vector<ManagedModelDownloadQueueItem>& queue) { queue.erase(queue.begin()); });
        persistDownloadQueue();
        const auto model = catalogueModel(item.modelID);
        if (!model || isInstalled(model->id)) continue;
        if (hasAcceptedAcknowledgement(*model)) {
            downloadQueueNotice_.set("Starting queued download: " + model->displayName + ".");
            startInstallation(*model, true, true, false);
            return;
        }
        downloadQueueNotice_.set(model->displayName +
                                 " left the queue because its licence or usage terms changed. Review the current terms before downloading.");
    }
}

void CuratedLocalModelLibrary::removeFromDownloadQueue(const CuratedModel& model) {
    registrar_.assertOnExecutor();
    if (isLibraryMaintenanceInProgress() || !queuePosition(model)) return;
    downloadQueue_.modify([&](std::vector<ManagedModelDownloadQueueItem>& queue) {
        const auto found = std::find_if(queue.begin(), queue.end(), [&](const ManagedModelDownloadQueueItem& item) { return item.modelID == model.id; });
        // The position check above guarantees a match; erasing the end iterator would be undefined
        // behaviour.
        queue.erase(found);
    });
    persistDownloadQueue();
    downloadQueueNotice_.set(model.displayName + " was removed from the download queue.");
}

// The run number separates two installations of the same model. If run 4 ended and run 5 has
// begun, a late callback from run 4 matches the model but not the number and is ignored.
bool CuratedLocalModelLibrary::isCurrentInstallation(const std::string& modelID, std::uint64_t run) const {
    return installTask_().has_value() && activeInstallationModelID_() == modelID && installationRun_ == run;
}

// Builds the callbacks the installer reports through. They hold a weak handle, the model id and
// the run number, so a call that arrives after the library is gone or the run has ended changes
// nothing. The progress callback shares ownership of the estimator, which keeps earlier samples
// available between calls.
CuratedLocalModelLibrary::InstallationHandlers CuratedLocalModelLibrary::installationHandlers(
    const CuratedModel& model, std::uint64_t run, std::shared_ptr<LocalModelTransferEstimator> estimator) {
    InstallationHandlers handlers;
    const Lifetime weak(lifetime_);
    const std::string id = model.id;
    handlers.stage = [weak, id, run](const LocalModelInstallStage& stage) {
        const auto alive = weak.lock();
        if (!alive || !(*alive)->isCurrentInstallation(id, run)) return;
        (*alive)->installStageByModelID_.modify([&](std::map<std::string, LocalModelInstallStage>& stages) { stages.insert_or_assign(id, stage); });
    };
    const std::int64_t total = LocalModelLibrary::declaredInstalledBytes(model);
    handlers.progress = [weak, id, run, estimator = std::move(estimator), total](double fraction) {
        const auto alive = weak.lock();
        if (!alive || !(*alive)->isCurrentInstallation(id, run)) return;
        CuratedLocalModelLibrary& library = **alive;
        library.states_.modify([&](std::map<std::string, LocalModelState>& states) {
            states.insert_or_assign(id, LocalModelState::downloading(fraction));
        });
        const LocalModelTransferProgress figures = estimator->update(fraction, total, library.now_());
        library.transferProgressByModelID_.modify(
            [&](std::map<std::string, LocalModelTransferProgress>& progress) { progress.insert_or_assign(id, figures); });
    };
    return handlers;
}

// Publishes the starting state, stage and progress, then launches the single installation task.
// The check on installTask_ keeps two installations from running together.
void CuratedLocalModelLibrary::startInstallation(const CuratedModel& model, bool acceptedTerms, bool authorizedNetworkDownload,
                                                 bool recordAcknowledgement) {
    if (isLibraryMaintenanceInProgress() || !model.isInstallableInBundledCatalogue() || installTask_()) return;
    if (!catalogue_()) {
        errorMessage_.set("The controlled acknowledgement version is unavailable. Installation is disabled.");
        return;
    }
    // A pending automatic resume is cancelled whichever model it was for, so that it does not fire
    // during this installation.
    if (const auto& retry = retryTask_()) {
        retry->cancel();
        retryTask_.set(std::nullopt);
    }
    // Must be read before the state is overwritten with downloading below, or the fraction of the
    // interrupted download would be lost.
    const double fraction = startingFraction(states_(), model.id);
    const std::int64_t total = LocalModelLibrary::declaredInstalledBytes(model);
    auto estimator = std::make_shared<LocalModelTransferEstimator>();
    const LocalModelTransferProgress first = estimator->update(fraction, total, now_());
    transferProgressByModelID_.modify([&](std::map<std::string, LocalModelTransferProgress>& progress) { progress.insert_or_assign(model.id, first); });
    installStageByModelID_.modify(
        [&](std::map<std::string, LocalModelInstallStage>& stages) { stages.insert_or_assign(model.id, LocalModelInstallStage::preparing()); });
    states_.modify([&](std::map<std::string, LocalModelState>& states) { states.insert_or_assign(model.id, LocalModelState::downloading(fraction)); });
    activeInstallationModelID_.set(model.id);

    // A fresh number for each start makes callbacks and settling calls of earlier runs
    // recognisable as stale. The request, the handlers and the coroutine all carry the same value.
    const std::uint64_t run = ++installationRun_;
    ManagedModelInstaller::InstallRequest request;
    request.model = model;
    request.root = root_;
    request.acknowledgementVersion = catalogue_()->acknowledgementVersion;
    request.applicationVersion = applicationVersion_;
    request.applicationBuild = applicationBuild_;
    request.consent = {acceptedTerms, authorizedNetworkDownload};
    request.automaticResumeEnabled = automaticallyResumesInterruptedDownloads_();
    request.recordAcknowledgement = recordAcknowledgement;
    request.run = run;
    InstallationHandlers handlers = installationHandlers(model, run, std::move(estimator));
    request.stage = std::move(handlers.stage);
    request.progress = std::move(handlers.progress);

    LocalModelLibraryTask task(main_, runInstallation(Lifetime(lifetime_), installer_, std::move(request), model, run));
    // The task is stored before it starts because isCurrentInstallation requires one to be
    // present; stage and progress reports would otherwise be ignored.
    installTask_.set(task);
    task.start();
}

// Turns the outcome of a run into the model's state, clears the run's bookkeeping and decides what
// follows. A call from an earlier run, or for a model no longer active, is ignored.
void CuratedLocalModelLibrary::settleInstallationForRun(const CuratedModel& model, std::uint64_t run, const std::exception_ptr& failure) {
    if (installationRun_ != run || activeInstallationModelID_() != model.id) return;
    const auto resumable = [&] { return ManagedModelInstaller::resumableProgress(model, root_).value_or(0); };
    LocalModelState state = LocalModelState::installed();
    bool advances = true;
    bool interrupted = false;
    std::optional<double> serverRetryAfter;
    if (failure) {
        std::optional<ManagedModelInstallError> installError;
        bool cancelled = false;
        // Rethrowing is how the type behind an exception_ptr is found. Other types leave both
        // variables unset and end in the failed branch.
        try {
            std::rethrow_exception(failure);
        } catch (const ManagedModelInstallError& error) {
            installError = error;
        } catch (const CancellationError&) {
            cancelled = true;
        } catch (...) {
        }
        // A recoverable network error keeps the queue waiting and leads to an automatic resume,
        // while a pause keeps it waiting without one. A cancellation resets the model and leaves
        // advances true, so the next entry may start. Any other error is shown and stops the
        // advance.
        if (installError && installError->kind() == ManagedModelInstallError::Case::recoverableNetwork) {
            state = LocalModelState::waitingForNetwork(resumable());
            advances = false;
            interrupted = true;
            serverRetryAfter = installError->retryAfterSeconds();
        } else if (installError && installError->kind() == ManagedModelInstallError::Case::paused) {
            state = LocalModelState::paused(resumable());
            advances = false;
        } else if (cancelled) {
            state = LocalModelState::notInstalled();
        } else {
            const std::string description = errorDescription(failure);
            state = LocalModelState::failed(description);
            errorMessage_.set(description);
            advances = false;
        }
    }
    states_.modify([&](std::map<std::string, LocalModelState>& states) { states.insert_or_assign(model.id, state); });
    transferProgressByModelID_.modify([&](std::map<std::string, LocalModelTransferProgress>& progress) { progress.erase(model.id); });
    installStageByModelID_.modify([&](std::map<std::string, LocalModelInstallStage>& stages) { stages.erase(model.id); });
    // The task and the active model must be cleared before the queue is drained, because
    // startNextQueuedDownloadIfPossible returns while either is set.
    installTask_.set(std::nullopt);
    activeInstallationModelID_.set(std::nullopt);
    if (advances) startNextQueuedDownloadIfPossible();
    if (!interrupted) return;
    // A delay given by the server is passed on as it is; without one, nullopt leaves the timing to
    // scheduleAutomaticResume. The at() lookup relies on the state inserted above.
    if (serverRetryAfter) {
        scheduleAutomaticResume(model, serverRetryAfter);
    } else if (states_().at(model.id).kind() == LocalModelState::Case::waitingForNetwork) {
        scheduleAutomaticResume(model, std::nullopt);
    }
}

}  // namespace korvel
