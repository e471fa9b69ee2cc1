#pragma once

#include <QRectF>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Companion/CompanionCharacter.h"
#include "Companion/CompanionDressColour.h"
#include "Companion/CompanionTarinOutfit.h"
#include "Companion/NYLAMouthFrameCache.h"
#include "Companion/NYLAMouthMotion.h"
#include "Companion/NYLAMouthPlan.h"
#include "Companion/NYLASpeechArtwork.h"
#include "Companion/NYLASpeechOwnership.h"
#include "Companion/OskaSpriteAtlas.h"
#include "KORVELPlatform/Async/Executor.h"
#include "Reader/ReaderSpeechProgress.h"
#include "Views/Companion/CompanionLayer.h"

namespace korvel {

// The companion's speaking figure: a small layer tree that the sprite view puts over its own
// sprite, moving the mouth with the Reader's speech cues (and, for `tarin`, swaying the body).
// It presents (and `layer` shows) from an accepted `started`, `resumed`, `word` or `phoneme` cue
// of a source it speaks for until it settles; `visibilityChanged` tells the owner, which then
// hides its own sprite.
//
// The tree: `layer` ⊃ stage (192 × 208 points, scaled to the layer) ⊃ {lower body, torso ⊃ head}
// for `oska`, or ⊃ the whole figure for `tarin`. Mouth frames come from `frames`, built once per
// artwork. Main thread only; `main` runs the cue deliveries and the frames' completion and is
// the media clock, and it and `frames` must outlive the renderer. Destroying the renderer ends
// its wait for frames (their build goes on in the cache).
class NYLASpeakingRenderer final {
public:
    // `frames` none: the process-wide cache.
    explicit NYLASpeakingRenderer(Executor& main, NYLAMouthFrameCache* frames = nullptr);
    ~NYLASpeakingRenderer();
    NYLASpeakingRenderer(const NYLASpeakingRenderer&) = delete;
    NYLASpeakingRenderer& operator=(const NYLASpeakingRenderer&) = delete;

    const std::shared_ptr<CompanionLayer>& layer() const { return layer_; }
    bool isPresenting() const { return isPresenting_; }
    std::function<void()> visibilityChanged;

    // Sizes the tree to `rect` (in the superlayer's y-up coordinates). A new scale removes every
    // animation of the stage, whose sway carries the old one.
    void layout(const QRectF& rect);

    // Brings the renderer in line with its owner: the publisher to follow (held weakly; compared
    // by identity), the sources it speaks for, whether it may animate now, the character's art.
    // Called on every playback update of the owner.
    void configure(ReaderSpeechProgress* progress, const NYLASpeechOwnership::Sources& sources, bool allowed,
                   std::shared_ptr<const OskaSpriteAtlas> atlas, CompanionDressColour colour, CompanionCharacter character,
                   CompanionTarinOutfit tarinOutfit);

    // Stops all speaking motion, shows the closed mouth and hides the renderer.
    void settle();
    // Drops the publisher, clears the ownership and settles.
    void detach();

    // For the owner and tests.
    const NYLASpeechOwnership& ownership() const { return ownership_; }
    const std::optional<NYLAMouthPlan>& currentPlan() const { return currentPlan_; }
    const std::shared_ptr<CompanionLayer>& stage() const { return stage_; }
    const std::shared_ptr<CompanionLayer>& head() const { return head_; }
    const std::shared_ptr<CompanionLayer>& figure() const { return figure_; }
    const std::vector<CompanionLayerImage>& headFrames() const { return headFrames_; }

    static constexpr const char* mouthKey = "nyla.speechHead";
    static constexpr const char* figureMouthKey = "tarin.speechFigure";
    static constexpr const char* swayKey = "tarin.speechBody";

private:
    struct Handle {
        NYLASpeakingRenderer* renderer;
    };

    void deliver(const std::optional<ReaderSpeechCue>& cue);
    void receive(const std::optional<ReaderSpeechCue>& cue);
    void present();
    void installBody(const OskaSpriteAtlas& atlas, const NYLASpeechArtwork& artwork);
    void prepareFrames(std::shared_ptr<const CompanionSpriteImage> head, const NYLASpeechArtwork& artwork);
    void framesBuilt(const NYLASpeechArtwork& artwork, const NYLAMouthFrameCache::Outcome& outcome);
    void animate(const NYLAMouthPlan& plan);
    void animateBodyIfNeeded(Executor::TimePoint now);
    bool isTarin() const { return installedArtwork_ && installedArtwork_->isTarin(); }
    CompanionLayer& mouthLayer() const { return isTarin() ? *figure_ : *head_; }
    void showClosedMouth();
    ReaderSpeechProgress* liveProgress() const;

    Executor& main_;
    NYLAMouthFrameCache& frames_;
    std::shared_ptr<Handle> handle_;
    std::stop_source waits_;

    std::shared_ptr<CompanionLayer> layer_;
    std::shared_ptr<CompanionLayer> stage_;
    std::shared_ptr<CompanionLayer> lowerBody_;
    std::shared_ptr<CompanionLayer> torso_;
    std::shared_ptr<CompanionLayer> head_;
    std::shared_ptr<CompanionLayer> figure_;

    ReaderSpeechProgress* progress_ = nullptr;
    std::weak_ptr<const void> progressLifetime_;
    ReaderSpeechProgress::Subscription subscription_;
    bool seedNextCue_ = false;
    NYLASpeechOwnership::Sources sources_;
    NYLASpeechOwnership ownership_;
    bool allowed_ = false;

    std::optional<NYLASpeechArtwork> installedArtwork_;
    std::shared_ptr<const CompanionSpriteImage> originalHead_;
    std::optional<NYLASpeechArtwork> preparingArtwork_;
    std::vector<CompanionLayerImage> headFrames_;
    std::optional<NYLAMouthMotion> motion_;
    Executor::TimePoint motionStart_{};
    double layoutScaleX_ = 1;
    double layoutScaleY_ = 1;
    std::optional<Executor::TimePoint> lastBodyMotion_;  // none: −∞
    bool isPresenting_ = false;
    std::optional<NYLAMouthPlan> currentPlan_;
};

}  // namespace korvel
