/*
 * Decides whether a delivered motion event starts playing, and clears it once its player reports
 * the end.
 */
#include "Companion/CompanionMotionPlaybackState.h"

namespace korvel {

bool CompanionMotionPlaybackState::accept(const std::optional<CompanionMotionEvent>& event, bool canAnimate) {
    if (!event || consumedEventIDs.contains(event->id)) return false;
    // Making room first keeps the list at 128 ids. The set entry goes before the list entry, whose
    // value is needed to find it.
    if (recentEventIDs.size() >= rememberedLimit) {
        consumedEventIDs.erase(recentEventIDs.front());
        recentEventIDs.erase(recentEventIDs.begin());
    }
    consumedEventIDs.insert(event->id);
    recentEventIDs.push_back(event->id);
    lastEventID = event->id;
    activeEvent = canAnimate ? event : std::nullopt;
    return canAnimate;
}

bool CompanionMotionPlaybackState::finish(const UUID& id) {
    if (!activeEvent || activeEvent->id != id) return false;
    activeEvent.reset();
    return true;
}

}  // namespace korvel
