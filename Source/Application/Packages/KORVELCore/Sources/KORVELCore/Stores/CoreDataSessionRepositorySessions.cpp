// The Session operations of CoreDataSessionRepository.

#include <algorithm>
#include <unordered_set>

#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELCore/Stores/CoreDataSessionRepositoryError.h"
#include "KORVELCore/Stores/ParallelIndexLoop.h"
#include "KORVELCore/Stores/SessionRecordMapping.h"

namespace korvel {

namespace {

const std::string sessionEntity(SessionRecordMapping::entityName);

}  // namespace

std::vector<KORVELSession> CoreDataSessionRepository::sessions() {
    std::vector<KORVELSession> listed;
    ObservedSessionRevisions::Map revisions;
    performRead(
        [&](SessionStoreTransaction& transaction) {
            std::vector<StoredRecord> records = transaction.fetch({sessionEntity, {}, {}, true, {}, {}});
            // Sorted by the date each record reads as, so a wrongly typed `updatedAt` sorts as the
            // distant past it stands for; equal dates keep insertion order.
            std::vector<std::pair<Date, std::size_t>> order;
            order.reserve(records.size());
            for (std::size_t index = 0; index < records.size(); ++index) {
                order.emplace_back(records[index].date("updatedAt").value_or(SessionRecordMapping::distantPast), index);
            }
            std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
            // Decoding and hashing dominate a large listing; both are stateless, so they run on
            // every core, and the first unreadable record in listing order is still the one
            // reported.
            std::vector<std::optional<KORVELSession>> read(records.size());
            std::vector<std::string> readRevisions(records.size());
            forEachIndexInParallel(order.size(), [&](std::size_t index) {
                read[index] = SessionRecordMapping::session(records[order[index].second]);
            });
            listed.reserve(records.size());
            for (auto& session : read) listed.push_back(std::move(*session));

            revisions.reserve(listed.size());
            for (const auto& session : listed) {
                if (!revisions.emplace(session.id, std::string()).second) throw CoreDataSessionRepositoryError::invalidRestoreSnapshot();
            }
            forEachIndexInParallel(listed.size(), [&](std::size_t index) { readRevisions[index] = SessionRecordMapping::revision(listed[index]); });
            for (std::size_t index = 0; index < listed.size(); ++index) revisions[listed[index].id] = std::move(readRevisions[index]);
        },
        [&] { observedSessionRevisions_.replaceAll(std::move(revisions)); });
    return listed;
}

void CoreDataSessionRepository::save(const KORVELSession& session) {
    const EncodedSessionPayloads payloads = SessionRecordMapping::encodePayloads(session);
    // Computed before the write, so a Session whose revision cannot be computed is refused
    // instead of being stored and then reported as failed.
    std::string savedRevision = SessionRecordMapping::revision(session);
    // Taken before waiting for the store: a save that another call of this repository overtakes
    // was based on what the caller saw before that call, so it must fail rather than overwrite.
    const std::optional<std::string> expected = observedSessionRevisions_.revision(session.id);
    performWrite(
        [&](SessionStoreTransaction& transaction) {
            const std::vector<StoredRecord> found = transaction.fetch({sessionEntity, session.id, {}, true, 1, {}});
            const auto values = SessionRecordMapping::apply(session, payloads);
            if (found.empty()) {
                // Observed once but gone now: another writer deleted it after this repository saw it.
                if (expected) throw CoreDataSessionRepositoryError::staleSessionRevision(session.id);
                transaction.insert(sessionEntity, values);
                return;
            }
            const std::string stored = SessionRecordMapping::revision(SessionRecordMapping::session(found.front()));
            if (!expected || *expected != stored) throw CoreDataSessionRepositoryError::staleSessionRevision(session.id);
            transaction.update(sessionEntity, found.front().rowID(), values);
        },
        [&] { observedSessionRevisions_.set(session.id, std::move(savedRevision)); });
}

void CoreDataSessionRepository::deleteSession(const UUID& id) {
    const std::optional<std::string> expected = observedSessionRevisions_.revision(id);
    performWrite(
        [&](SessionStoreTransaction& transaction) {
            const std::vector<StoredRecord> found = transaction.fetch({sessionEntity, id, {}, true, {}, {}});
            for (const auto& record : found) {
                const std::string stored = SessionRecordMapping::revision(SessionRecordMapping::session(record));
                if (!expected || *expected != stored) throw CoreDataSessionRepositoryError::staleSessionRevision(id);
            }
            for (const auto& record : found) transaction.deleteRecord(sessionEntity, record.rowID());
        },
        [&] { observedSessionRevisions_.remove(id); });
}

ObservedSessionRevisions::Map CoreDataSessionRepository::detachSessions(SessionStoreTransaction& transaction, std::string_view attribute,
                                                                        const UUID& id, const ObservedSessionRevisions::Map& observed) {
    StoreFetchRequest request{sessionEntity, {}, {}, true, {}, {}};
    request.matchingAny.emplace_back(std::string(attribute), storedValue(id));
    const std::vector<StoredRecord> found = transaction.fetch(request);

    std::vector<KORVELSession> detached;
    detached.reserve(found.size());
    for (const auto& record : found) {
        KORVELSession session = SessionRecordMapping::session(record);
        const auto seen = observed.find(session.id);
        if (seen == observed.end() || seen->second != SessionRecordMapping::revision(session)) {
            throw CoreDataSessionRepositoryError::staleSessionRevision(session.id);
        }
        transaction.update(sessionEntity, record.rowID(), {{std::string(attribute), StoredValue{}}});
        if (attribute == "projectID") session.projectID.reset();
        else session.folderID.reset();
        detached.push_back(std::move(session));
    }
    ObservedSessionRevisions::Map revisions;
    for (const auto& session : detached) revisions.insert_or_assign(session.id, SessionRecordMapping::revision(session));
    return revisions;
}

}  // namespace korvel
