#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <vector>

#include "Companion/CompanionSpritePresentation.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// Makes each motion event play at most once, however often it is delivered: an accepted id is
// remembered (the newest 128) whether it played or not. A plain value owned by its player.
// Invariant: `consumedEventIDs` holds exactly the ids of `recentEventIDs`, oldest first there.
struct CompanionMotionPlaybackState {
    static constexpr std::size_t rememberedLimit = 128;

    std::optional<UUID> lastEventID;
    std::optional<CompanionMotionEvent> activeEvent;
    std::set<UUID> consumedEventIDs;
    std::vector<UUID> recentEventIDs;

    friend bool operator==(const CompanionMotionPlaybackState&, const CompanionMotionPlaybackState&) = default;

    // True when the caller should play `event` now: a new event that can animate. A new event that
    // cannot is consumed all the same and will not play later. No event, or one already
    // consumed, changes nothing.
    bool accept(const std::optional<CompanionMotionEvent>& event, bool canAnimate);
    // Ends the active event when it has this id; true then, otherwise nothing changes.
    bool finish(const UUID& id);
};

}  // namespace korvel
