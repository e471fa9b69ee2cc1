#include "Companion/NYLAMouthFrameCache.h"

#include <cassert>
#include <utility>

#include "Foundation/ApplicationExecutors.h"

namespace korvel {

namespace {

Task<NYLAMouthFrameCache::Outcome> building(NYLAMouthFrameCache::Rig rig, std::shared_ptr<const CompanionSpriteImage> head, bool isTarin) {
    co_return rig(*head, isTarin);
}

}  // namespace

NYLAMouthFrameCache::NYLAMouthFrameCache(Executor& main, Rig rig, Executor* background)
    : main_(main),
      rig_(rig ? std::move(rig) : Rig(&OriginalArtSpeechFaceRig::frames)),
      background_(background != nullptr ? *background : applicationUserInitiatedExecutor()) {}

std::optional<NYLAMouthFrameCache::Outcome> NYLAMouthFrameCache::operator[](const NYLASpeechArtwork& artwork) const {
    assert(main_.isCurrent() && "the mouth frames belong to the main thread");
    const auto found = completed_.find(artwork);
    if (found == completed_.end()) return std::nullopt;
    return found->second;
}

bool NYLAMouthFrameCache::isBuilding(const NYLASpeechArtwork& artwork) const {
    assert(main_.isCurrent() && "the mouth frames belong to the main thread");
    return inFlight_.contains(artwork);
}

Task<NYLAMouthFrameCache::Outcome> NYLAMouthFrameCache::prepare(NYLASpeechArtwork artwork, std::shared_ptr<const CompanionSpriteImage> head) {
    assert(main_.isCurrent() && "the mouth frames belong to the main thread");
    if (const auto found = completed_.find(artwork); found != completed_.end()) co_return found->second;
    auto running = inFlight_.find(artwork);
    if (running == inFlight_.end()) {
        running = inFlight_.emplace(artwork, SharedTask<Outcome>(background_, building(rig_, std::move(head), artwork.isTarin()))).first;
    }
    const SharedTask<Outcome> task = running->second;
    Outcome outcome = co_await task;
    assert(main_.isCurrent());
    // The first waiter back stores the outcome; later ones find it there.
    completed_.try_emplace(artwork, outcome);
    inFlight_.erase(artwork);
    co_return outcome;
}

NYLAMouthFrameCache& NYLAMouthFrameCache::shared(Executor& main) {
    static NYLAMouthFrameCache* const cache = new NYLAMouthFrameCache(main);
    assert(&cache->main_ == &main && "the shared mouth frames have one main executor");
    return *cache;
}

}  // namespace korvel
