#pragma once

#include <vector>

#include "Application/Workspace/TurnLifecycleEvent.h"
#include "KORVELCore/Sessions/KORVELTurn.h"

namespace korvel {

// The milestones of one assistant turn, derived from what the turn recorded. Pure; any thread.
namespace TurnLifecycleProjection {

// Empty for a user turn, whatever it carries. Otherwise the captured request (with a snapshot),
// the created turn (always), and from the metrics the generation start, first and last chunk
// (the last only when it is another instant than the first) and the terminal event; sorted by
// time, events of one instant by kind.
std::vector<TurnLifecycleEvent> events(const KORVELTurn& turn);

}  // namespace TurnLifecycleProjection

}  // namespace korvel
