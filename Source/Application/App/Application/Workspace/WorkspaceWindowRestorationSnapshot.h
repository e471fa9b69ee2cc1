#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// Which Session the primary workspace window showed and which Sessions had a detached window,
// kept across launches. Only schema 1 exists. Pure value; any thread.
struct WorkspaceWindowRestorationSnapshot {
    std::int64_t schemaVersion = 1;
    std::optional<UUID> primarySelectedSessionID;
    std::vector<UUID> detachedSessionIDs;

    friend bool operator==(const WorkspaceWindowRestorationSnapshot&, const WorkspaceWindowRestorationSnapshot&) = default;

    // Each UUID once, ascending by upper-case text (the same as by bytes).
    static std::vector<UUID> normalized(std::vector<UUID> sessionIDs);

    // A copy restricted to `validSessionIDs`: the primary Session when valid, else the fallback
    // when valid, else none; the detached list normalised and filtered. A Session may stay both
    // primary and detached. The schema version is carried over.
    WorkspaceWindowRestorationSnapshot reconciling(const std::set<UUID>& validSessionIDs,
                                                   const std::optional<UUID>& fallbackPrimarySessionID) const;
};

// {"schemaVersion", "primarySelectedSessionID" only when set, "detachedSessionIDs"}, UUIDs in
// upper case. The list is written as given; the store normalises it first.
JSON toJSON(const WorkspaceWindowRestorationSnapshot& snapshot);
// "schemaVersion" and "detachedSessionIDs" are required and every UUID must parse (either case);
// a null primary reads as none and unknown members are ignored. Throws DecodingError.
void fromJSON(const JSON& json, WorkspaceWindowRestorationSnapshot& out);

}  // namespace korvel
