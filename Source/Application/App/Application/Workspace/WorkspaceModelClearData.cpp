/*
 * Deletes the chosen kinds of local data one item at a time, after an optional backup.
 * clearLocalData claims data maintenance, awaits clearAfterClaim, picks a new selected session on
 * success and clears the maintenance flag before it rethrows a failure. Each deletion goes to the
 * store first and to the in-memory list second, so a failed store call leaves the item visible.
 * Nothing is rolled back: a failed step ends the run with a partialClear error that carries the
 * counts reached so far.
 */
#include "Application/Workspace/WorkspaceModel.h"
#include "Backup/KORVELBackupDestinationPolicy.h"
#include "Foundation/KORVELBackupError.h"
#include "Foundation/KORVELMaintenanceError.h"

namespace korvel {

namespace {

// Rethrows the held exception to read its text. Something not derived from std::exception gives an
// empty string. The pointer must not be null, because std::rethrow_exception requires an
// exception.
std::string describeFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return {};
    }
}

// The steps after the claim. `done` counts what was finished, for the partial-clear report.
Task<void> clearAfterClaim(WorkspaceModel& model, KORVELBackupSelection selection, std::optional<std::filesystem::path> backupDestination,
                           KORVELMaintenanceReport progress, KORVELMaintenanceError::ClearProgress& done) {
    if (backupDestination) {
        // Presents the backup as part of the clear: a backup phase "Writing" reaches the caller as
        // "Pre-clear backup — Writing". Its counts pass through unchanged.
        KORVELMaintenanceReport relabelled = [progress](const KORVELMaintenanceProgress& value) {
            if (!progress) return;
            KORVELMaintenanceProgress outer = value;
            outer.operation = KORVELMaintenanceOperation::clearData;
            outer.phase = "Pre-clear backup \u2014 " + value.phase;
            progress(outer);
        };
        // An error from the backup or its verification leaves as it is, not as partialClear, since
        // nothing has been deleted yet.
        auto backup = model.writeDataBackup(*backupDestination, selection, std::move(relabelled));
        co_await std::move(backup);
        // Nothing is deleted unless the backup the user asked for is really there.
        KORVELBackupDestinationPolicy::verifyProducedArchive(*backupDestination);
    }

    // Copies, because the loop below erases from the live list and suspends between steps.
    std::vector<KORVELSession> doomed;
    for (const KORVELSession& session : model.sessions()) {
        if ((session.isArchived && selection.archive) || (!session.isArchived && selection.history)) doomed.push_back(session);
    }
    std::uint64_t total = doomed.size();
    // Clearing notebooks also saves each session that is kept, so those count as steps too. With
    // 10 sessions of which 4 are doomed, 2 folders and 3 notebooks, the total is 4 + 2 + 3 + 6 =
    // 15.
    if (selection.notebooks) total += model.notebookFolders().size() + model.projects().size() + (model.sessions().size() - doomed.size());
    std::uint64_t completed = 0;
    const auto report = [&](const char* phase, const std::string& detail) {
        ++completed;
        if (!progress) return;
        KORVELMaintenanceProgress value;
        value.operation = KORVELMaintenanceOperation::clearData;
        value.phase = phase;
        value.detail = detail;
        value.completed = completed;
        value.total = total;
        value.unit = KORVELMaintenanceProgressUnit::items;
        progress(value);
    };
    // Captures `done` by reference, so the error carries the counts at the moment of failure.
    const auto stopped = [&](const std::exception_ptr& failure) {
        return KORVELMaintenanceError::partialClear(done, describeFailure(failure));
    };

    WorkspaceRepositories& stores = model.repositories();
    for (const KORVELSession& session : doomed) {
        const UUID id = session.id;
        std::exception_ptr failure;
        try {
            co_await stores.run([&stores, id] { stores.sessions().deleteSession(id); });
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) throw stopped(failure);
        // Erased by ID, not by position, since the list may have changed while the store was
        // awaited.
        model.sessions.modify([&](auto& list) { std::erase_if(list, [&](const KORVELSession& s) { return s.id == id; }); });
        // Counted before the attachment copies are removed: if that removal fails, the session is
        // already gone from the store and the partial report has to include it.
        ++done.sessions;
        report("Clearing Sessions", session.title);
        AttachmentImportService* attachments = &model.attachmentImportService();
        try {
            co_await runOn(model.maintenanceExecutor(), [attachments, id] { attachments->removeManagedSessionCopies(id); });
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) throw stopped(failure);
        // An exit that cannot be confirmed does not stop the clear.
        (void)co_await model.releaseSessionWorker(id, false);
    }

    if (selection.notebooks) {
        // Sessions may already have been deleted by now, so a missing store is reported as a
        // partial clear with its counts.
        if (stores.projects() == nullptr || stores.folders() == nullptr) {
            throw KORVELMaintenanceError::partialClear(
                done, KORVELMaintenanceError(KORVELMaintenanceError::Case::repositoryUnavailable).description());
        }
        // Iterates over a copy, as each round erases from the live list.
        const std::vector<KORVELNotebookFolder> folders = model.notebookFolders();
        for (const KORVELNotebookFolder& folder : folders) {
            const UUID id = folder.id;
            std::exception_ptr failure;
            try {
                co_await stores.run([&stores, id] { stores.folders()->deleteFolder(id); });
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) throw stopped(failure);
            model.notebookFolders.modify([&](auto& list) { std::erase_if(list, [&](const KORVELNotebookFolder& f) { return f.id == id; }); });
            ++done.folders;
            report("Clearing notebook folders", folder.name);
        }
        const std::vector<KORVELProject> notebooks = model.projects();
        for (const KORVELProject& notebook : notebooks) {
            const UUID id = notebook.id;
            std::exception_ptr failure;
            try {
                co_await stores.run([&stores, id] { stores.projects()->deleteProject(id); });
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) throw stopped(failure);
            model.projects.modify([&](auto& list) { std::erase_if(list, [&](const KORVELProject& p) { return p.id == id; }); });
            ++done.notebooks;
            report("Clearing Notebooks", notebook.name);
        }
        const std::size_t remaining = model.sessions().size();
        // The list can change length during an await, so the live size is checked each round as
        // well as the starting count. If 6 sessions remain and one disappears, the loop stops at 5
        // without reading past the end.
        for (std::size_t index = 0; index < remaining && index < model.sessions().size(); ++index) {
            model.sessions.modify([&](auto& list) { list[index].projectID.reset(); });
            model.sessions.modify([&](auto& list) { list[index].folderID.reset(); });
            // The job refers to this local copy, which stays valid while the coroutine is
            // suspended even if the list moves its elements.
            const KORVELSession session = model.sessions()[index];
            std::exception_ptr failure;
            try {
                co_await stores.run([&stores, &session] { stores.sessions().save(session); });
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) throw stopped(failure);
            ++done.sessionsUnassigned;
            report("Updating remaining Sessions", session.title);
        }
    }
}

}  // namespace

Task<void> WorkspaceModel::clearLocalData(KORVELBackupSelection selection, std::optional<std::filesystem::path> backupDestination,
                                          KORVELMaintenanceReport progress) {
    assertOnMain();
    if (selection.isEmpty()) throw KORVELBackupError::invalidSelection();
    // A throw from this call leaves without reaching the flag reset below. Later failures of the
    // clear are held so that the reset comes first.
    co_await beginDataMaintenance();
    // Lives in this coroutine's frame, so the reference given to clearAfterClaim stays valid for
    // as long as the body runs.
    KORVELMaintenanceError::ClearProgress done;
    std::exception_ptr failure;
    try {
        auto body = clearAfterClaim(*this, selection, std::move(backupDestination), std::move(progress), done);
        co_await std::move(body);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // The old selection may name a deleted session, so it is chosen anew: the first match for
        // `false`, else the first for `true`, else none. After a failure the selection is left
        // alone.
        auto candidates = filteredSessions(false, sessionSearchText());
        if (candidates.empty()) candidates = filteredSessions(true, sessionSearchText());
        selectedSessionID.set(candidates.empty() ? std::nullopt : std::optional<UUID>(candidates.front().id));
    }
    isDataMaintenanceInProgress.set(false);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace korvel
