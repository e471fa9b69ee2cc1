#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Companion/CompanionBuiltOnce.h"
#include "Companion/CompanionSpriteImage.h"
#include "Companion/NYLASpeechArtwork.h"
#include "Companion/OriginalArtSpeechFaceRig.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/Task.h"
#include "KORVELPlatform/Result.h"

namespace korvel {

// The mouth frames of each artwork, built once by the face rig on a background executor and kept
// with their failure: a failed build is never retried. Callers that prepare one artwork at the
// same time share its one build. Used on the thread that made it (asserted), from any executor
// there; only the rig runs elsewhere. The program uses `shared`.
class NYLAMouthFrameCache final {
public:
    using Outcome = Result<OriginalArtSpeechFaceRig::Frames, OriginalArtSpeechFaceRig::Failure>;
    // Builds the frames of a still head (`isTarin`: a whole `tarin` figure); any thread.
    using Rig = std::function<Outcome(const CompanionSpriteImage& head, bool isTarin)>;

    // `rig` none: OriginalArtSpeechFaceRig; `background` none: applicationUserInitiatedExecutor().
    explicit NYLAMouthFrameCache(Rig rig = {}, Executor* background = nullptr);
    NYLAMouthFrameCache(const NYLAMouthFrameCache&) = delete;
    NYLAMouthFrameCache& operator=(const NYLAMouthFrameCache&) = delete;

    // The finished outcome, or none while the frames are not built yet.
    std::optional<Outcome> operator[](const NYLASpeechArtwork& artwork) const;
    bool isBuilding(const NYLASpeechArtwork& artwork) const;

    // The stored outcome at once, or the outcome of the artwork's build from `head` (joining one
    // under way), resuming on the caller's executor. The cache must outlive the task.
    Task<Outcome> prepare(NYLASpeechArtwork artwork, std::shared_ptr<const CompanionSpriteImage> head);

    // The process-wide cache over the face rig, made on first use on the main thread.
    static NYLAMouthFrameCache& shared();

private:
    Rig rig_;
    Executor& background_;
    CompanionBuiltOnce<NYLASpeechArtwork, Outcome> frames_;
};

}  // namespace korvel
