/*
 * Changes a Session's attachments, attachment rejections and title, and deletes Sessions.
 * Rejections and titles are edited in memory first and then handed to persist; attachments and
 * deletions go the other way, so memory follows only once the store has succeeded. While those two
 * are under way the Session's ID stands in exclusiveSessionMutations, which makes canSend refuse
 * it. The queued coroutines hold a weak handle and look the model up again after each wait,
 * because it may be gone by then.
 */
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "Application/Workspace/WorkspaceModel.h"
#include "Foundation/KORVELMaintenanceError.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/ErrorDescription.h"

namespace korvel {

namespace {

constexpr std::string_view deleteDuringHardStopMessage = "Wait for Nemotron's worker release before deleting this Session.";
constexpr std::string_view deleteDuringRequestMessage = "Stop the active Local response before deleting this Session.";
constexpr std::string_view managedCopiesNotRemovedPrefix =
    "The Session was deleted, but KORVEL could not remove all of its managed attachment copies: ";

bool holdsAttachment(const KORVELSession& session, const UUID& attachmentID) {
    return std::any_of(session.attachments.begin(), session.attachments.end(),
                       [&](const KORVELAcceptedAttachment& attachment) { return attachment.id == attachmentID; });
}

// Null once the model is gone. The raw pointer is good only until the next co_await; after that it
// has to be fetched again.
WorkspaceModel* alive(const std::weak_ptr<WorkspaceModel*>& handle) {
    const auto locked = handle.lock();
    return locked ? *locked : nullptr;
}

// The durable append's write: the prepared copy reaches the store first; only then are the
// pending-commit records dropped and the attachments shown. It can run again on a retry.
Task<void> saveAttachmentsDurably(std::weak_ptr<WorkspaceModel*> handle, KORVELSession prepared,
                                  std::vector<KORVELAcceptedAttachment> kept) {
    WorkspaceModel* model = alive(handle);
    if (model == nullptr) co_return;
    WorkspaceRepositories& stores = model->repositories();
    // The lambda borrows prepared from this coroutine's frame, which lives until the awaited call
    // ends. That is why the parameters are taken by value. If the save throws, the steps below do
    // not run and the pending-commit records stay.
    co_await stores.run([&] { stores.sessions().save(prepared); });

    model = alive(handle);
    if (model == nullptr) co_return;
    AttachmentImportService& imports = model->attachmentImportService();
    const UUID sessionID = prepared.id;
    co_await stores.run([&] {
        for (const KORVELAcceptedAttachment& attachment : kept) {
            try {
                imports.removePendingAttachmentCommit(attachment.id, sessionID, std::nullopt);
            } catch (...) {
                // A record left behind is reported by the storage audit; the save stands.
            }
        }
    });

    model = alive(handle);
    // The Session may have left the list during the two waits; then there is nothing to show the
    // attachments in.
    if (model == nullptr || model->findSession(sessionID) == nullptr) co_return;
    (void)model->editSession(sessionID, [&](KORVELSession& session) {
        for (const KORVELAcceptedAttachment& attachment : kept) {
            // Checked again here, because an earlier run may already have added some of them.
            if (!holdsAttachment(session, attachment.id)) session.attachments.push_back(attachment);
        }
        // Takes the time from the saved copy, not a new one, so that memory and store carry the
        // same value.
        session.updatedAt = prepared.updatedAt;
    });
}

// The deletion's write. The Session stays in memory unless the store deleted it.
Task<void> deleteSessionDurably(std::weak_ptr<WorkspaceModel*> handle, UUID sessionID) {
    // Holds the exception until the exclusive mark has been removed below.
    std::exception_ptr failure;
    try {
        WorkspaceModel* model = alive(handle);
        if (model == nullptr) co_return;
        WorkspaceRepositories& stores = model->repositories();
        co_await stores.run([&] { stores.sessions().deleteSession(sessionID); });

        model = alive(handle);
        if (model == nullptr) co_return;
        AttachmentImportService& imports = model->attachmentImportService();
        // Kept apart from failure: by now the store has deleted the Session, so leftover copies
        // only lead to a message and the removal from memory goes on.
        std::exception_ptr copiesFailure;
        co_await stores.run([&] {
            try {
                imports.removeManagedSessionCopies(sessionID);
            } catch (...) {
                copiesFailure = std::current_exception();
            }
        });

        model = alive(handle);
        if (model == nullptr) co_return;
        if (copiesFailure) model->errorMessage.set(std::string(managedCopiesNotRemovedPrefix) + errorDescription(copiesFailure));
        model->sessions.modify([&](auto& list) {
            std::erase_if(list, [&](const KORVELSession& session) { return session.id == sessionID; });
        });
        // The result is ignored, since the Session has already left both the store and the list.
        Task<bool> release = model->releaseSessionWorker(sessionID, false);
        (void)co_await std::move(release);

        model = alive(handle);
        if (model == nullptr) co_return;
        // Read after the release, so a selection the user moved elsewhere during the wait is left
        // alone.
        if (model->selectedSessionID() == sessionID) {
            auto next = model->filteredSessions(false, model->sessionSearchText());
            // With no unarchived Session matching the search text, the first archived match is
            // selected; with none there either, the selection becomes empty.
            if (next.empty()) next = model->filteredSessions(true, model->sessionSearchText());
            model->selectedSessionID.set(next.empty() ? std::nullopt : std::optional<UUID>(next.front().id));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached on success and on failure. The early returns above happen only when the model is
    // gone, and then no mark is left to remove.
    if (WorkspaceModel* model = alive(handle)) {
        model->exclusiveSessionMutations.modify([&](auto& set) { set.erase(sessionID); });
    }
    // Passes the failure on to whoever runs the queued write; swallowing it would make a failed
    // deletion look like a finished one.
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

// Returns only after the queued write has ended, and throws if it failed. The caller can therefore
// take a normal return to mean that the new attachments were saved, or that there was nothing to
// add.
Task<void> WorkspaceModel::appendAttachmentsDurably(std::vector<KORVELAcceptedAttachment> attachments, UUID sessionID) {
    assertOnMain();
    // Throws where the other edits return silently, because the caller waits for the outcome.
    if (!admitPersistenceMutation(sessionID)) throw KORVELMaintenanceError(KORVELMaintenanceError::Case::persistenceUnavailable);
    const KORVELSession* found = findSession(sessionID);
    if (attachments.empty() || found == nullptr) co_return;

    std::vector<KORVELAcceptedAttachment> kept;
    for (const KORVELAcceptedAttachment& attachment : attachments) {
        // Compared by ID: if the Session holds A and is given A and B, only B is kept and written.
        if (!holdsAttachment(*found, attachment.id)) kept.push_back(attachment);
    }
    if (kept.empty()) co_return;

    // Works on a copy, so the Session in memory does not show the attachments before they are
    // stored.
    KORVELSession prepared = *found;
    prepared.attachments.insert(prepared.attachments.end(), kept.begin(), kept.end());
    prepared.updatedAt = now();

    // Set before the write is queued, so that the time spent waiting in the queue is covered as
    // well.
    exclusiveSessionMutations.modify([&](auto& set) { set.insert(sessionID); });
    WorkspaceTask write = enqueuePersistence(
        PersistenceTarget::session(sessionID), std::string(attachmentMetadataFailureMessage),
        [handle = weakHandle(), prepared, kept] { return saveAttachmentsDurably(handle, prepared, kept); });
    std::exception_ptr failure;
    try {
        co_await write;
    } catch (...) {
        failure = std::current_exception();
    }
    assertOnMain();
    // Has to run on both outcomes; a mark left behind would keep canSend refusing this Session.
    exclusiveSessionMutations.modify([&](auto& set) { set.erase(sessionID); });
    if (failure) std::rethrow_exception(failure);
}

// Adds only rejections whose ID the Session does not hold yet. If none is new, neither updatedAt
// nor the store is touched.
void WorkspaceModel::appendAttachmentRejections(const std::vector<KORVELRejectedAttachment>& rejections, const UUID& sessionID) {
    assertOnMain();
    if (!admitPersistenceMutation(sessionID)) return;
    const KORVELSession* found = findSession(sessionID);
    if (rejections.empty() || found == nullptr) return;
    std::vector<KORVELRejectedAttachment> added;
    for (const KORVELRejectedAttachment& rejection : rejections) {
        const bool known = std::any_of(found->attachmentRejections.begin(), found->attachmentRejections.end(),
                                       [&](const KORVELRejectedAttachment& existing) { return existing.id == rejection.id; });
        if (!known) added.push_back(rejection);
    }
    if (added.empty()) return;
    const KORVELSession edited = editSession(sessionID, [&](KORVELSession& session) {
        session.attachmentRejections.insert(session.attachmentRejections.end(), added.begin(), added.end());
        session.updatedAt = now();
    });
    (void)persist(edited);
}

void WorkspaceModel::dismissAttachmentRejection(const UUID& rejectionID, const UUID& sessionID) {
    assertOnMain();
    if (!admitPersistenceMutation(sessionID)) return;
    const KORVELSession* found = findSession(sessionID);
    if (found == nullptr) return;
    const bool present = std::any_of(found->attachmentRejections.begin(), found->attachmentRejections.end(),
                                     [&](const KORVELRejectedAttachment& rejection) { return rejection.id == rejectionID; });
    // Leaving here matters for the order of the list: filteredSessions sorts by updatedAt, so an
    // edit that changes nothing would still move the Session up.
    if (!present) return;
    const KORVELSession edited = editSession(sessionID, [&](KORVELSession& session) {
        std::erase_if(session.attachmentRejections, [&](const KORVELRejectedAttachment& rejection) { return rejection.id == rejectionID; });
        session.updatedAt = now();
    });
    (void)persist(edited);
}

void WorkspaceModel::clearAttachmentRejections(const UUID& sessionID) {
    assertOnMain();
    if (!admitPersistenceMutation(sessionID)) return;
    const KORVELSession* found = findSession(sessionID);
    if (found == nullptr || found->attachmentRejections.empty()) return;
    const KORVELSession edited = editSession(sessionID, [&](KORVELSession& session) {
        session.attachmentRejections.clear();
        session.updatedAt = now();
    });
    (void)persist(edited);
}

void WorkspaceModel::renameSession(const UUID& sessionID, std::string_view title) {
    assertOnMain();
    if (!admitPersistenceMutation(sessionID)) return;
    if (findSession(sessionID) == nullptr) return;
    const std::string trimmed(unicode::trimmingWhitespace(title));
    // A title of spaces alone leaves the old one in place, while "  Plan " is stored as "Plan".
    if (trimmed.empty()) return;
    const KORVELSession edited = editSession(sessionID, [&](KORVELSession& session) {
        session.title = trimmed;
        session.updatedAt = now();
    });
    (void)persist(edited);
}

// Refuses with a message while a hard stop or a request holds the Session. Otherwise it only marks
// the Session and queues the work; the Session leaves the list later, in deleteSessionDurably.
void WorkspaceModel::deleteSession(const UUID& sessionID) {
    assertOnMain();
    if (confirmedExitDeactivationSessionIDs().contains(sessionID)) {
        errorMessage.set(std::string(deleteDuringHardStopMessage));
        return;
    }
    if (!admitPersistenceMutation(sessionID)) return;
    // A Client request counts too: it lives only in `providerRequestsBySession`, which
    // `isRequestActive` does not read, and its stream still writes into the Session.
    if (isRequestActive(sessionID) || providerRequestsBySession().contains(sessionID)) {
        errorMessage.set(std::string(deleteDuringRequestMessage));
        return;
    }
    // deleteSessionDurably removes this mark when it ends, not this method.
    exclusiveSessionMutations.modify([&](auto& set) { set.insert(sessionID); });
    (void)enqueuePersistence(PersistenceTarget::session(sessionID), std::string(deleteSessionFailureMessage),
                             [handle = weakHandle(), sessionID] { return deleteSessionDurably(handle, sessionID); });
}

}  // namespace korvel
