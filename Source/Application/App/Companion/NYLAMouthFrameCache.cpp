/*
 * Builds the mouth frames of a speech artwork on a background executor, leaving the sharing and
 * keeping of outcomes to `frames_`.
 */
#include "Companion/NYLAMouthFrameCache.h"

#include <utility>

#include "Foundation/ApplicationExecutors.h"

namespace korvel {

namespace {

// Takes the rig and the head by value, so the coroutine frame owns both while the build runs.
Task<NYLAMouthFrameCache::Outcome> building(NYLAMouthFrameCache::Rig rig, std::shared_ptr<const CompanionSpriteImage> head, bool isTarin) {
    co_return rig(*head, isTarin);
}

}  // namespace

NYLAMouthFrameCache::NYLAMouthFrameCache(Rig rig, Executor* background)
    : rig_(rig ? std::move(rig) : Rig(&OriginalArtSpeechFaceRig::frames)),
      background_(background != nullptr ? *background : applicationUserInitiatedExecutor()) {}

std::optional<NYLAMouthFrameCache::Outcome> NYLAMouthFrameCache::operator[](const NYLASpeechArtwork& artwork) const {
    return frames_[artwork];
}

bool NYLAMouthFrameCache::isBuilding(const NYLASpeechArtwork& artwork) const { return frames_.isBuilding(artwork); }

Task<NYLAMouthFrameCache::Outcome> NYLAMouthFrameCache::prepare(NYLASpeechArtwork artwork, std::shared_ptr<const CompanionSpriteImage> head) {
    // The job copies `rig_` and takes over the head, so the rig's work does not reach back into
    // the cache.
    return frames_.prepare(artwork, background_,
                           [rig = rig_, head = std::move(head), isTarin = artwork.isTarin()] { return building(rig, head, isTarin); });
}

NYLAMouthFrameCache& NYLAMouthFrameCache::shared() {
    // Allocated and never deleted, so no destructor runs at exit under a build still in progress.
    static NYLAMouthFrameCache* const cache = new NYLAMouthFrameCache();
    return *cache;
}

}  // namespace korvel
