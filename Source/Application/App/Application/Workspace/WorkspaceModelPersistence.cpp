/*
 * Runs store writes strictly one after another and remembers the latest failure of each target
 * until a newer write to it succeeds. enqueuePersistence links each write to the anchor of the one
 * before, and runPersistenceWrite does the work and the bookkeeping. Draining follows the anchors
 * until the pending count reaches zero, and a retry queues the remembered operations again.
 * Queuing does not check whether edits are allowed, so callers ask admitPersistenceMutation before
 * they change anything.
 */
#include <algorithm>
#include <exception>
#include <vector>

#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Stores/CoreDataSessionRepositoryError.h"

namespace korvel {

namespace {

// The chain's anchor: ends when its write ends, whatever the write's outcome, so that the next
// write waits for this one without inheriting its error.
Task<void> awaitIgnoringError(WorkspaceTask write) {
    try {
        co_await write;
    } catch (...) {
    }
}

Task<void> saveSession(WorkspaceRepositories& repositories, KORVELSession session) {
    // By reference: `session` lives in this frame until the save has returned.
    co_await repositories.run([&] { repositories.sessions().save(session); });
}

}  // namespace

WorkspaceTask WorkspaceModel::enqueuePersistence(PersistenceTarget target, std::string failureMessage,
                                                 PersistenceOperation operation) {
    assertOnMain();
    const std::uint64_t sequence = persistenceSequence() + 1;
    // The number orders writes across targets; it decides which success clears a failure and which
    // failure is shown.
    persistenceSequence.set(sequence);
    pendingPersistenceCount.set(pendingPersistenceCount() + 1);
    // Taken before the new anchor is stored below. Read afterwards, it would make the write wait
    // for itself.
    std::optional<WorkspaceTask> previousAnchor = persistenceTask();
    WorkspaceTask write = WorkspaceTask::start(
        mainExecutor_, runPersistenceWrite(std::move(previousAnchor), target, sequence, std::move(failureMessage), std::move(operation)));
    persistenceTask.set(WorkspaceTask::start(mainExecutor_, awaitIgnoringError(write)));
    return write;
}

WorkspaceTask WorkspaceModel::persist(const KORVELSession& session) {
    return enqueuePersistence(PersistenceTarget::session(session.id), std::string(saveSessionFailureMessage),
                              [this, session] { return saveSession(*repositories_, session); });
}

Task<void> WorkspaceModel::runPersistenceWrite(std::optional<WorkspaceTask> previousAnchor, PersistenceTarget target,
                                               std::uint64_t sequence, std::string failureMessage,
                                               PersistenceOperation operation) {
    if (previousAnchor) co_await *previousAnchor;
    // Held here so that the bookkeeping can finish first; it is thrown again at the end for
    // whoever awaits the write.
    std::exception_ptr failure;
    try {
        co_await operation();
    } catch (...) {
        failure = std::current_exception();
    }
    assertOnMain();

    if (!failure) {
        const auto& failures = persistenceFailures();
        auto recorded = failures.find(target);
        // Only a later write clears a failure: if write 5 failed for a session and write 8 for it
        // succeeds, the entry goes, because 8 holds newer data.
        if (recorded != failures.end() && recorded->second.sequence < sequence) {
            persistenceFailures.modify([&](auto& map) { map.erase(target); });
            presentPersistenceFailure();
        }
        // The count drops on the failure path too, or drainPersistence would go on waiting for a
        // write that has ended.
        pendingPersistenceCount.set(std::max<std::int64_t>(0, pendingPersistenceCount() - 1));
        co_return;
    }

    std::string message = failureMessage;
    bool isStaleRevision = false;
    try {
        std::rethrow_exception(failure);
    } catch (const CoreDataSessionRepositoryError& error) {
        message += " " + error.description();
        isStaleRevision = error.kind() == CoreDataSessionRepositoryError::Case::staleSessionRevision;
    } catch (...) {
    }
    persistenceFailures.modify([&](auto& map) {
        // Keeps one entry per target, so a second failure replaces the first along with its
        // operation. The plain failureMessage is stored beside the full message, so that a retry
        // does not append the error description twice.
        map.insert_or_assign(target, PersistenceFailure{sequence, std::move(message), failureMessage, operation});
    });
    presentPersistenceFailure();
    if (isStaleRevision) {
        // Another copy of the application wrote newer data: stop every edit until a load succeeds.
        didLoadSessionStoreSuccessfully.set(false);
        sessionRecoveryMessage.set(std::string(staleSessionDataMessage));
    }
    pendingPersistenceCount.set(std::max<std::int64_t>(0, pendingPersistenceCount() - 1));
    std::rethrow_exception(failure);
}

Task<void> WorkspaceModel::drainPersistence() {
    assertOnMain();
    while (pendingPersistenceCount() >= 1) {
        // Read anew on each pass, since more writes may have been queued during the wait.
        std::optional<WorkspaceTask> anchor = persistenceTask();
        if (!anchor) break;
        co_await *anchor;
    }
    if (pendingPersistenceCount() < 1 && !persistenceFailures().empty()) presentPersistenceFailure();
}

void WorkspaceModel::presentPersistenceFailure() {
    assertOnMain();
    const auto& failures = persistenceFailures();
    if (failures.empty()) {
        // Clears the visible error only if it is still the one presented here; a message set since
        // by something else stays.
        if (presentedPersistenceFailure() && presentedPersistenceFailure() == errorMessage()) errorMessage.set(std::nullopt);
        presentedPersistenceFailure.set(std::nullopt);
        return;
    }
    const PersistenceFailure* newest = nullptr;
    for (const auto& [target, failure] : failures) {
        // With failures numbered 4 and 7, the message of 7 is shown; once that is cleared, 4 comes
        // up again.
        if (newest == nullptr || failure.sequence > newest->sequence) newest = &failure;
    }
    const std::string message = newest->message;
    errorMessage.set(message);
    presentedPersistenceFailure.set(message);
}

Task<bool> WorkspaceModel::retryFailedPersistence() {
    assertOnMain();
    if (!admitPersistenceMutation(std::nullopt)) co_return false;
    // Set only after the admission check, which refuses while this flag is on. It keeps other
    // edits out during both drains.
    isDataMaintenanceInProgress.set(true);
    // Lets writes already queued finish first, as they may clear or replace the failures about to
    // be copied.
    co_await drainPersistence();

    std::vector<std::pair<PersistenceTarget, PersistenceFailure>> retries(persistenceFailures().begin(), persistenceFailures().end());
    // Failed writes are repeated in their original order. They get new, higher numbers, so a
    // success removes the old entry.
    std::sort(retries.begin(), retries.end(), [](const auto& a, const auto& b) { return a.second.sequence < b.second.sequence; });
    for (auto& [target, failure] : retries) {
        // Retried writes report through the failure map; their own tasks are not awaited here.
        (void)enqueuePersistence(target, failure.failureMessage, failure.operation);
    }

    co_await drainPersistence();
    isDataMaintenanceInProgress.set(false);
    co_return persistenceFailures().empty();
}

bool WorkspaceModel::admitPersistenceMutation(const std::optional<UUID>& sessionID) {
    assertOnMain();
    if (!didLoadSessionStoreSuccessfully()) {
        // A recovery message, such as the one set for a stale revision, takes precedence over the
        // general text.
        errorMessage.set(sessionRecoveryMessage() ? *sessionRecoveryMessage() : std::string(storeNotOpenedMessage));
        return false;
    }
    if (canMutatePersistedData(sessionID)) return true;
    errorMessage.set(std::string(persistenceUnavailableMessage));
    return false;
}

bool WorkspaceModel::canMutatePersistedData(const std::optional<UUID>& sessionID) const {
    assertOnMain();
    if (!isSessionStoreLoaded()) return false;
    if (!didLoadSessionStoreSuccessfully()) return false;
    if (isPersistenceShutdownRequested()) return false;
    if (isDataMaintenanceInProgress()) return false;
    // With session A held exclusively, an edit to session B passes, but an edit without a session,
    // such as creating a Notebook, is refused until no session is held.
    if (sessionID) return !exclusiveSessionMutations().contains(*sessionID);
    return exclusiveSessionMutations().empty();
}

bool WorkspaceModel::isPersistenceShutdownIdle() const {
    assertOnMain();
    // Answers whether other work is still running, from requests to downloads. Queued writes are
    // not counted here; drainPersistence waits for those.
    if (!isSessionStoreLoaded()) return false;
    if (isSetupModelQuickTestInProgress()) return false;
    if (!activeRequestSessionIDs().empty()) return false;
    if (isFactoryResetInProgress()) return false;
    if (isDataMaintenanceInProgress()) return false;
    if (activeModelManagementOperations() != 0) return false;
    if (!loadingSessionIDs().empty()) return false;
    if (!resettingSessionWorkerIDs().empty()) return false;
    if (protectedFallbackStatus().kind == ProtectedFallbackStatus::Case::configuring) return false;
    if (!runtimeRecoveryTasksBySession().empty()) return false;
    return !localModels_->activeDownloadModel().has_value();
}

}  // namespace korvel
