/*
 * Creates, finds, lists, pins, archives and restores Sessions, and holds the helpers that edit a
 * Session inside the list. A change first passes the admission check and a look at the Session's
 * state, then alters the list, then hands a copy to persist. Archiving also starts a detached task
 * that waits for the running request to end before it releases the worker. That task holds the
 * model weakly and looks it up again after each wait.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Application/Workspace/SessionSearchFolding.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/Async/Sleep.h"
#include "KORVELPlatform/Async/Start.h"

namespace korvel {

namespace {

constexpr std::string_view newSessionTitle = "New Session";
constexpr std::string_view creationDisabledMessage =
    "Session creation is unavailable because the active build feature policy is invalid or disabled.";
constexpr std::string_view archiveDuringHardStopMessage = "Wait for Nemotron's worker release before archiving this Session.";

// How often the archive task looks whether the Session's request has ended.
constexpr auto archiveStopPollInterval = std::chrono::milliseconds(10);

WorkspaceModel* alive(const std::weak_ptr<WorkspaceModel*>& weak) {
    const auto handle = weak.lock();
    return handle ? *handle : nullptr;
}

// Whether the Session's Local request still runs: it streams, or its Hard Stop waits for the exit.
bool requestStillEnding(const WorkspaceModel& model, const UUID& sessionID) {
    return model.generationRequestIDsBySession().contains(sessionID) || model.forcedGenerationStopTasksBySession().contains(sessionID);
}

// A Hard Stop whose worker exit was not confirmed: it still owns the worker.
bool hardStopExitUnconfirmed(const WorkspaceModel& model, const UUID& sessionID) {
    // All three parts are needed: the stop marks are still set, but no stop task is left that
    // could clear them.
    return model.resettingSessionWorkerIDs().contains(sessionID) && model.stoppingRequestSessionIDs().contains(sessionID) &&
           !model.forcedGenerationStopTasksBySession().contains(sessionID);
}

// Drops the Session's queued requests. Its own task: a worker that hangs answers only at the
// call's deadline, and nothing else waits for that.
Task<void> invalidateArchivedSessionQueue(std::shared_ptr<RuntimeServing> client, UUID sessionID) {
    try {
        co_await client->invalidateQueuedRequests(sessionID);
    } catch (...) {
        // A worker that is gone or hangs holds no queue worth keeping.
    }
}

// The task archiving leaves behind: drops the Session's queued requests, lets its running request
// end (the Stop that archiving sent, then a Hard Stop as soon as one is offered: the archived
// Session is not on screen, so nobody else can), so the turn keeps its partial answer and its
// save, and only then ends its worker. Nothing once a hard stop of a preparation took the worker
// over.
Task<void> releaseArchivedSessionWorker(std::weak_ptr<WorkspaceModel*> weak, UUID sessionID, std::optional<std::string> modelID) {
    WorkspaceModel* model = alive(weak);
    if (model == nullptr || model->confirmedExitDeactivationSessionIDs().contains(sessionID)) co_return;
    // Only a worker that exists is asked: a new one would be started for this alone.
    if (!model->hasSessionWorkers() || model->sessionRuntimeClients().contains(sessionID)) {
        if (auto client = model->runtimeClientForModelMaintenance(sessionID, modelID)) {
            // Detached so that the loop below starts at once and is not held up by a slow worker.
            detach(model->mainExecutor(), invalidateArchivedSessionQueue(std::move(client), sessionID));
        }
    }
    // Allows one more hard stop after an unconfirmed exit. If that one starts a stop task, the
    // loop goes back to polling; if the exit is still unconfirmed, the next round breaks out and
    // the worker is kept.
    bool retriedHardStop = false;
    for (;;) {
        model = alive(weak);
        if (model == nullptr) co_return;
        if (requestStillEnding(*model, sessionID)) {
            // Asked in each round, since a hard stop may be offered only some time after the
            // ordinary stop was sent.
            if (model->canHardStopRequest(sessionID)) model->hardStopGeneration(sessionID);
        } else if (hardStopExitUnconfirmed(*model, sessionID) && !retriedHardStop) {
            retriedHardStop = true;
            model->hardStopGeneration(sessionID);
            continue;
        } else {
            break;
        }
        try {
            // A cancelled sleep does not end the wait; the loop simply looks again.
            co_await sleep(archiveStopPollInterval);
        } catch (const CancellationError&) {
        }
    }
    // A Hard Stop whose exit stays unconfirmed keeps the worker, its memory and its marks.
    if (model->confirmedExitDeactivationSessionIDs().contains(sessionID) || hardStopExitUnconfirmed(*model, sessionID)) co_return;
    auto release = model->releaseSessionWorker(sessionID, false);
    (void)co_await std::move(release);
}

}  // namespace

// Returns a copy, so the caller may keep it across later changes to the list. An empty or unknown
// ID gives nullopt.
std::optional<KORVELSession> WorkspaceModel::session(const std::optional<UUID>& sessionID) const {
    assertOnMain();
    if (!sessionID) return std::nullopt;
    const KORVELSession* found = findSession(*sessionID);
    return found ? std::optional<KORVELSession>(*found) : std::nullopt;
}

// Takes the lowest free number, starting at 2, and counts archived Sessions too. With "New
// Session" and "New Session 3" taken, the result is "New Session 2".
std::string WorkspaceModel::uniqueTitle() const {
    assertOnMain();
    std::set<std::string_view> taken;
    for (const KORVELSession& session : sessions()) taken.insert(session.title);
    if (!taken.contains(newSessionTitle)) return std::string(newSessionTitle);
    for (std::uint64_t number = 2;; ++number) {
        std::string candidate = std::string(newSessionTitle) + " " + std::to_string(number);
        if (!taken.contains(candidate)) return candidate;
    }
}

// Returns copies of the Sessions whose archived state equals the flag and whose folded title
// contains the folded query. A query that is empty or only whitespace matches every title.
std::vector<KORVELSession> WorkspaceModel::filteredSessions(bool archived, std::string_view query) const {
    assertOnMain();
    const std::string trimmed(unicode::trimmingWhitespace(query));
    const std::string needle = trimmed.empty() ? std::string() : foldedForSearch(trimmed);
    std::vector<KORVELSession> result;
    for (const KORVELSession& session : sessions()) {
        if (session.isArchived != archived) continue;
        if (!needle.empty() && foldedForSearch(session.title).find(needle) == std::string::npos) continue;
        result.push_back(session);
    }
    // Pinned Sessions come first, then the most recently updated. Equal entries keep their order
    // in the list, where createSession puts new ones at the front.
    std::stable_sort(result.begin(), result.end(), [](const KORVELSession& a, const KORVELSession& b) {
        if (a.isPinned != b.isPinned) return a.isPinned;
        return a.updatedAt > b.updatedAt;
    });
    return result;
}

std::optional<UUID> WorkspaceModel::createSession(bool selectAsPrimary) {
    assertOnMain();
    // No Session exists yet, so the check is made without an ID.
    if (!admitPersistenceMutation(std::nullopt)) return std::nullopt;
    if (!featureEnabled(FeatureID::sessionCreate, {})) {
        configurationError.set(std::string(creationDisabledMessage));
        return std::nullopt;
    }
    const std::optional<CuratedModel> preferred = localModels_->preferredInstalledSessionModel();

    KORVELSession session;
    session.id = UUID::random();
    session.title = uniqueTitle();
    session.createdAt = now();
    session.updatedAt = now();
    // With no preferred installed model the Session is still created, just without a model
    // selected.
    if (preferred) {
        session.selectedModelID = preferred->id;
        session.selectedModelRevision = preferred->revision;
    }
    // In private mode no provider target is set, because canSend would refuse it.
    if (!privateModePreferences_->isEnabled()) {
        if (const auto target = providers_->defaultTarget()) {
            const auto connection = providers_->connection(target->connectionID);
            const bool modelEnabled =
                connection && std::any_of(connection->models.begin(), connection->models.end(), [&](const ProviderModelChoice& choice) {
                    return choice.id == target->modelID && choice.enabled;
                });
            // A default target whose connection is missing or disabled, or whose model is not
            // enabled, is dropped without a message and the Session starts without a provider
            // target.
            if (connection && connection->enabled && modelEnabled) {
                session.providerTarget = KORVELProviderTarget{connection->id, target->modelID, connection->version};
            }
        }
    }

    sessions.modify([&](auto& list) { list.insert(list.begin(), session); });
    // Selected only after the insertion, so the selected ID can already be found in the list.
    if (selectAsPrimary) selectedSessionID.set(session.id);
    (void)persist(session);
    return session.id;
}

void WorkspaceModel::togglePin(const UUID& sessionID) {
    assertOnMain();
    if (!admitPersistenceMutation(sessionID)) return;
    const KORVELSession* found = findSession(sessionID);
    // An archived Session cannot be pinned; archive clears the pin for the same reason.
    if (found == nullptr || found->isArchived) return;
    KORVELSession edited = editSession(sessionID, [&](KORVELSession& s) {
        s.isPinned = !s.isPinned;
        s.updatedAt = now();
    });
    (void)persist(edited);
}

void WorkspaceModel::unarchive(const UUID& sessionID) {
    assertOnMain();
    if (!admitPersistenceMutation(sessionID)) return;
    const KORVELSession* found = findSession(sessionID);
    if (found == nullptr || !found->isArchived) return;
    KORVELSession edited = editSession(sessionID, [&](KORVELSession& s) {
        s.isArchived = false;
        s.updatedAt = now();
    });
    (void)persist(edited);
    // Brings the restored Session into view. Its pin does not come back, since archive cleared it.
    selectedSessionID.set(sessionID);
}

// Marks the Session archived at once and leaves the slower ending of its request and worker to a
// detached task.
void WorkspaceModel::archive(const UUID& sessionID) {
    assertOnMain();
    if (confirmedExitDeactivationSessionIDs().contains(sessionID)) {
        errorMessage.set(std::string(archiveDuringHardStopMessage));
        return;
    }
    if (!admitPersistenceMutation(sessionID)) return;
    const KORVELSession* found = findSession(sessionID);
    if (found == nullptr || found->isArchived) return;
    KORVELSession edited = editSession(sessionID, [&](KORVELSession& s) {
        s.isArchived = true;
        s.isPinned = false;
        s.updatedAt = now();
    });
    (void)persist(edited);
    // Comes before the task is started, which then finds a request already asked to stop and only
    // has to wait or force it.
    if (isRequestActive(sessionID)) cancelGeneration(sessionID);
    detach(mainExecutor_, releaseArchivedSessionWorker(lifetime_, sessionID, edited.selectedModelID));

    // The Session is already marked archived, so the filter cannot offer it again. Unlike
    // deletion, this never falls back to an archived Session: with no match left, nothing is
    // selected.
    if (selectedSessionID() == sessionID) {
        const auto remaining = filteredSessions(false, sessionSearchText());
        selectedSessionID.set(remaining.empty() ? std::nullopt : std::optional<UUID>(remaining.front().id));
    }
}

// Returns a reference into the list, which callers copy before they persist it. For an unknown ID
// edit is not called and a shared empty Session comes back, so callers check with findSession
// first.
const KORVELSession& WorkspaceModel::editSession(const UUID& sessionID, const std::function<void(KORVELSession&)>& edit) {
    static const KORVELSession none;
    const KORVELSession* edited = &none;
    // Read before modify, so that the edit can be recorded under the number of the write it
    // belongs to: at a count of 7 it is recorded as 8.
    const std::uint64_t write = sessions.writeCount() + 1;
    sessions.modify([&](auto& list) {
        for (std::size_t index = 0; index < list.size(); ++index) {
            if (list[index].id == sessionID) {
                edited = &editedInPlace(list, index, write, edit);
                return;
            }
        }
    });
    return *edited;
}

// For callers that already know the position; it skips the search by ID.
const KORVELSession& WorkspaceModel::editSessionAt(std::size_t index, const std::function<void(KORVELSession&)>& edit) {
    const std::uint64_t write = sessions.writeCount() + 1;
    return sessions.modify([&](auto& list) -> const KORVELSession& { return editedInPlace(list, index, write, edit); });
}

KORVELSession& WorkspaceModel::editedInPlace(std::vector<KORVELSession>& list, std::size_t index, std::uint64_t write,
                                             const std::function<void(KORVELSession&)>& edit) {
    // Throws std::out_of_range for a bad index, before anything is changed. The edit must not add
    // or remove Sessions, because this reference points into the vector.
    KORVELSession& session = list.at(index);
    edit(session);
    // Keeps only the latest edit, as position and write number. It is set after the edit has run,
    // so an edit that throws leaves the previous record in place.
    sidebarEdit_ = SidebarEdit{index, write};
    return session;
}

}  // namespace korvel
