#pragma once

#include <optional>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELSession.h"

namespace korvel {

// Which turn the Session inspector shows, the reply that belongs to it and the request snapshot
// that is its evidence. The results point into `session`. Pure; any thread.
namespace SessionInspectorEvidenceResolver {

// The first turn with this id; none without an id or a match.
const KORVELTurn* selectedTurn(const std::optional<UUID>& turnID, const KORVELSession& session);
// An assistant turn itself; for a user turn the first assistant turn of its request, if any.
const KORVELTurn* assistantTurn(const KORVELTurn* turn, const KORVELSession& session);
// The turn's own snapshot; otherwise the snapshot of the first user turn of its request that
// carries one.
const KORVELRequestSnapshot* snapshot(const KORVELTurn* turn, const KORVELSession& session);

}  // namespace SessionInspectorEvidenceResolver

}  // namespace korvel
