/*
 * Cleans a window snapshot against the Sessions that still exist and converts it to and from JSON.
 * Reconciling works on a copy and uses the same normalising step that callers can apply on their
 * own.
 */
#include "Application/Workspace/WorkspaceWindowRestorationSnapshot.h"

#include <algorithm>

namespace korvel {

std::vector<UUID> WorkspaceWindowRestorationSnapshot::normalized(std::vector<UUID> sessionIDs) {
    // The canonical text has its hyphens at fixed places and hex digits that sort as their
    // values, so byte order is text order.
    std::sort(sessionIDs.begin(), sessionIDs.end());
    // unique drops only neighbouring repeats, so the sort must come first: B, A, B sorts to A, B,
    // B and ends as A, B.
    sessionIDs.erase(std::unique(sessionIDs.begin(), sessionIDs.end()), sessionIDs.end());
    return sessionIDs;
}

WorkspaceWindowRestorationSnapshot WorkspaceWindowRestorationSnapshot::reconciling(
    const std::set<UUID>& validSessionIDs, const std::optional<UUID>& fallbackPrimarySessionID) const {
    WorkspaceWindowRestorationSnapshot result = *this;
    // An unset id is not valid, so a missing primary also falls through to the fallback.
    const auto valid = [&](const std::optional<UUID>& id) { return id && validSessionIDs.contains(*id); };
    if (valid(primarySelectedSessionID)) {
        result.primarySelectedSessionID = primarySelectedSessionID;
    } else if (valid(fallbackPrimarySessionID)) {
        result.primarySelectedSessionID = fallbackPrimarySessionID;
    } else {
        result.primarySelectedSessionID = std::nullopt;
    }
    // With A and C valid, primary B, fallback C and detached C, B, A, C, the result has primary C
    // and detached A, C.
    std::vector<UUID> detached = normalized(detachedSessionIDs);
    std::erase_if(detached, [&](const UUID& id) { return !validSessionIDs.contains(id); });
    result.detachedSessionIDs = std::move(detached);
    return result;
}

JSON toJSON(const WorkspaceWindowRestorationSnapshot& snapshot) {
    return JSONObjectWriter()
        .field("schemaVersion", snapshot.schemaVersion)
        .optional("primarySelectedSessionID", snapshot.primarySelectedSessionID)
        .field("detachedSessionIDs", snapshot.detachedSessionIDs)
        .take();
}

void fromJSON(const JSON& json, WorkspaceWindowRestorationSnapshot& out) {
    const JSONObjectReader reader(json);
    // Decoded into a local first, so a throw part way leaves the caller's value unchanged.
    WorkspaceWindowRestorationSnapshot snapshot;
    reader.required("schemaVersion", snapshot.schemaVersion);
    reader.optional("primarySelectedSessionID", snapshot.primarySelectedSessionID);
    reader.required("detachedSessionIDs", snapshot.detachedSessionIDs);
    out = std::move(snapshot);
}

}  // namespace korvel
