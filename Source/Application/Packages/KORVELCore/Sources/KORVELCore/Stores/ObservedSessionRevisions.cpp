/*
 * Guards a map from Session id to revision with one mutex, held for the whole of each method;
 * results leave as copies, so no caller keeps a reference into the map after the lock is released.
 */
#include "KORVELCore/Stores/ObservedSessionRevisions.h"

namespace korvel {

std::optional<std::string> ObservedSessionRevisions::revision(const UUID& sessionID) const {
    std::lock_guard lock(mutex_);
    const auto found = revisions_.find(sessionID);
    if (found == revisions_.end()) return std::nullopt;
    return found->second;
}

void ObservedSessionRevisions::set(const UUID& sessionID, std::string revision) {
    std::lock_guard lock(mutex_);
    revisions_.insert_or_assign(sessionID, std::move(revision));
}

void ObservedSessionRevisions::remove(const UUID& sessionID) {
    std::lock_guard lock(mutex_);
    revisions_.erase(sessionID);
}

void ObservedSessionRevisions::replaceAll(Map revisions) {
    std::lock_guard lock(mutex_);
    revisions_ = std::move(revisions);
}

// A snapshot: later changes to either map do not reach the other.
ObservedSessionRevisions::Map ObservedSessionRevisions::copy() const {
    std::lock_guard lock(mutex_);
    return revisions_;
}

}  // namespace korvel
