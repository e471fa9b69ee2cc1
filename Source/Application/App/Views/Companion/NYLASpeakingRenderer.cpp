/*
 * Turns speech cues into mouth and body animation on a small layer tree. configure() subscribes to
 * a publisher, installs the character's art and asks for mouth frames; cues then pass through
 * deliver() and receive(), where the ownership decides whether they count, and on to present() and
 * animate(). settle() is the common way back to a hidden, closed mouth. The installed artwork
 * selects the layer that carries the mouth, so it must be in place before frames are shown.
 * Callbacks reach the renderer through a weakly held handle that the destructor empties.
 */
#include "Views/Companion/NYLASpeakingRenderer.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "Companion/CompanionSpriteCrop.h"
#include "Companion/NYLAMouthShape.h"
#include "KORVELPlatform/Async/Start.h"
#include "Views/Companion/CompanionMediaTime.h"

namespace korvel {

namespace {

constexpr double stageWidth = 192;
constexpr double stageHeight = 208;
// A word this soon after the last phoneme (seconds of uptime) leaves the phoneme's mouth alone.
constexpr double phonemePrecedence = 0.35;
// A sway lasts 2.4 s and the next may start 3.6 s after the previous start, leaving at least 1.2 s
// of rest.
constexpr double swayDuration = 2.4;
constexpr double swayInterval = 3.6;
// 144 steps over 2.4 s make 60 keyframes a second.
constexpr int swaySteps = 144;
// The sway pivots this far above the stage's bottom edge.
constexpr double swayPivot = 8;

// Waits for the frames of `artwork` and hands them to the renderer if it is still there.
template <class Deliver>
Task<void> awaitingFrames(NYLAMouthFrameCache& cache, NYLASpeechArtwork artwork, std::shared_ptr<const CompanionSpriteImage> head,
                          Deliver deliver) {
    // The artwork and head are parameters by value, so they live in the coroutine across this
    // wait. The cache is only a reference and must outlast it.
    const NYLAMouthFrameCache::Outcome outcome = co_await cache.prepare(artwork, std::move(head));
    deliver(artwork, outcome);
}

}  // namespace

NYLASpeakingRenderer::NYLASpeakingRenderer(Executor& main, NYLAMouthFrameCache* frames)
    : main_(main),
      frames_(frames != nullptr ? *frames : NYLAMouthFrameCache::shared()),
      handle_(std::make_shared<Handle>(Handle{this})),
      layer_(CompanionLayer::make(main, "nyla.speaking")),
      stage_(CompanionLayer::make(main, "nyla.speechStage")),
      lowerBody_(CompanionLayer::make(main, "nyla.lowerBody")),
      torso_(CompanionLayer::make(main, "nyla.torso")),
      head_(CompanionLayer::make(main, "nyla.head")),
      figure_(CompanionLayer::make(main, "tarin.figure")) {
    // The tree starts in its three-piece form; figure_ stays outside it until installBody() needs
    // it.
    layer_->addSublayer(stage_);
    stage_->addSublayer(lowerBody_);
    stage_->addSublayer(torso_);
    torso_->addSublayer(head_);
    layer_->setHidden(true);
}

NYLASpeakingRenderer::~NYLASpeakingRenderer() {
    // Ends deliveries and keeps a frame build that finishes later from reaching this renderer.
    subscription_.reset();
    // Covers a callback that still manages to lock the handle: it finds no renderer and does
    // nothing.
    handle_->renderer = nullptr;
    waits_.request_stop();
}

void NYLASpeakingRenderer::layout(const QRectF& rect) {
    layer_->setFrame(rect);
    stage_->setBounds(QRectF(0, 0, stageWidth, stageHeight));
    stage_->setAnchorPoint(QPointF(0, 0));
    // With anchor and position both at the origin, the scale below grows the stage from the
    // layer's corner. A rect of 96 × 104 gives a scale of 0.5 both ways.
    stage_->setPosition(QPointF(0, 0));
    const double sx = rect.width() / stageWidth;
    const double sy = rect.height() / stageHeight;
    if (sx != layoutScaleX_ || sy != layoutScaleY_) stage_->removeAllAnimations();
    // Kept for animateBodyIfNeeded(), whose keyframes replace the whole stage transform and so
    // must include this scale.
    layoutScaleX_ = sx;
    layoutScaleY_ = sy;
    stage_->setTransform(QTransform::fromScale(sx, sy));
}

// progress_ may point to a destroyed publisher, so the lifetime token is checked before the
// pointer is used. A new publisher that lands on the old one's address is still seen as new,
// because the expired token yields null here.
ReaderSpeechProgress* NYLASpeakingRenderer::liveProgress() const {
    return progressLifetime_.expired() ? nullptr : progress_;
}

void NYLASpeakingRenderer::configure(ReaderSpeechProgress* progress, const NYLASpeechOwnership::Sources& sources, bool allowed,
                                     std::shared_ptr<const OskaSpriteAtlas> atlas, CompanionDressColour colour, CompanionCharacter character,
                                     CompanionTarinOutfit tarinOutfit) {
    if (!supportsSpeechAnimation(character)) {
        detach();
        return;
    }
    const bool wantsTarin = character == CompanionCharacter::tarin;
    const NYLASpeechArtwork wanted = wantsTarin ? NYLASpeechArtwork::tarin(tarinOutfit) : NYLASpeechArtwork::nyla(colour);
    // Means a switch between tarin and the other figure, and only once a body is installed. A new
    // dress colour or outfit alone doesn't count; it is handled by the artwork comparison further
    // down.
    const bool characterChanged = installedArtwork_ && installedArtwork_->isTarin() != wantsTarin;

    // A publisher that has gone away counts as none.
    const bool samePublisher = progress == liveProgress();
    const bool sameSources = sources == sources_;
    // Stored before any seeding or subscribing below, since a cue delivered during subscribe() is
    // judged against sources_.
    sources_ = sources;
    const bool wasAllowed = allowed_;
    allowed_ = allowed;

    // The same publisher with other sources keeps its subscription; only the ownership is worked
    // out again from the latest cue.
    if (samePublisher && !sameSources) {
        const ReaderSpeechProgress* current = liveProgress();
        ownership_.seed(current != nullptr ? current->latestCue() : std::nullopt, sources_);
    } else if (!samePublisher) {
        subscription_.reset();
        progress_ = progress;
        progressLifetime_ = progress != nullptr ? progress->lifetime() : std::weak_ptr<const void>();
        ownership_ = NYLASpeechOwnership{};
        if (progress != nullptr) {
            // A cue handed over while subscribe() runs tells of speech already under way, so
            // deliver() uses it to seed the ownership and doesn't animate it. The flag is dropped
            // right after, so that the first later cue is treated as live.
            seedNextCue_ = true;
            subscription_ = progress->subscribe([weak = std::weak_ptr<Handle>(handle_)](const std::optional<ReaderSpeechCue>& cue) {
                if (const auto handle = weak.lock(); handle && handle->renderer != nullptr) handle->renderer->deliver(cue);
            });
            seedNextCue_ = false;
        }
    }

    // An update that changes nothing while animation is allowed skips this, so frequent calls
    // don't cut off a moving mouth. While animation is disallowed, every call that gets here
    // settles.
    if (!(samePublisher && sameSources && allowed && !characterChanged)) {
        settle();
        if (characterChanged) ownership_.clear();
    }

    // A failed install leaves installedArtwork_ empty, so the next call with an atlas tries again.
    // Without an atlas the present body stays.
    if (atlas && atlas->image && installedArtwork_ != wanted) installBody(*atlas, wanted);

    if (allowed) {
        // Comparing with preparingArtwork_ keeps repeated updates from asking again for a build
        // that is still running.
        if (installedArtwork_ && originalHead_ && headFrames_.empty() && preparingArtwork_ != installedArtwork_) {
            prepareFrames(originalHead_, *installedArtwork_);
        }
        // Catches up with the publisher when animation becomes allowed again. Seeding doesn't
        // present, so the figure appears with the next accepted cue.
        if (!wasAllowed && samePublisher && sameSources && !characterChanged) {
            const ReaderSpeechProgress* current = liveProgress();
            ownership_.seed(current != nullptr ? current->latestCue() : std::nullopt, sources_);
        }
    }
}

void NYLASpeakingRenderer::deliver(const std::optional<ReaderSpeechCue>& cue) {
    if (seedNextCue_) {
        seedNextCue_ = false;
        ownership_.seed(cue, sources_);
        return;
    }
    receive(cue);
}

void NYLASpeakingRenderer::receive(const std::optional<ReaderSpeechCue>& cue) {
    if (!cue) {
        ownership_.clear();
        settle();
        return;
    }
    // Runs even while animation is disallowed, so the ownership keeps following the cues.
    const bool accepted = ownership_.accept(*cue, sources_);
    if (!(accepted && allowed_)) {
        // A rejected cue leaves the current motion alone as long as the ownership is still audible
        // and animation is allowed.
        if (!(ownership_.audible && allowed_)) settle();
        return;
    }
    using Case = ReaderSpeechCue::Kind::Case;
    switch (cue->kind.value) {
    case Case::word:
        present();
        // With a phoneme at 10.00 s, a word at 10.20 s only presents, while one at 10.40 s starts
        // its own plan.
        if (cue->uptime - ownership_.phonemeTime <= phonemePrecedence) return;
        animate(NYLAMouthPlan::word(cue->kind.text, cue->rate));
        return;
    case Case::phoneme: {
        present();
        // Speed is twice the rate, held between 0.55 and 1.8: a rate of 0.5 gives 1.0 and a 0.15 s
        // plan, a rate of 1 gives 1.8 and about 0.083 s. Testing for >= 0.55 sends a NaN to the
        // lower limit too.
        const double doubled = 2.0 * static_cast<double>(cue->rate);
        const double speed = doubled >= 0.55 ? std::min(doubled, 1.8) : 0.55;
        animate(NYLAMouthPlan{{NYLAMouthShapes::phoneme(cue->kind.text), NYLAMouthShape::slightlyOpen, NYLAMouthShape::closed}, 0.15 / speed});
        return;
    }
    case Case::started:
    case Case::resumed:
        // Shows the figure without moving the mouth, which waits for a word or phoneme.
        present();
        return;
    case Case::queued:
    case Case::paused:
    case Case::finished:
    case Case::cancelled:
        settle();
        return;
    }
}

void NYLASpeakingRenderer::present() {
    // Without an installed body there is nothing to show, so an accepted cue leaves the layer
    // hidden and the owner is not told to hide its sprite.
    const bool presenting = installedArtwork_.has_value();
    if (presenting == isPresenting_) return;
    isPresenting_ = presenting;
    layer_->setHidden(!presenting);
    if (visibilityChanged) visibilityChanged();
}

void NYLASpeakingRenderer::showClosedMouth() {
    // The first frame serves as the closed mouth; until frames exist, the head cut from the atlas
    // stands in.
    if (!headFrames_.empty()) {
        mouthLayer().setContents(headFrames_.front());
    } else if (originalHead_) {
        mouthLayer().setContents(originalHead_);
    }
}

void NYLASpeakingRenderer::installBody(const OskaSpriteAtlas& atlas, const NYLASpeechArtwork& artwork) {
    // Comes first because it resets the mouth layer of the old artwork, which mouthLayer() can no
    // longer tell once installedArtwork_ is cleared.
    settle();
    installedArtwork_.reset();
    originalHead_.reset();
    preparingArtwork_.reset();
    headFrames_.clear();
    for (CompanionLayer* piece : {lowerBody_.get(), torso_.get(), head_.get(), figure_.get()}) piece->setContents(nullptr);

    // The tarin cell is cut at twice the stage size, 384 × 416, and shown in the same 192 × 208
    // frame.
    const int scale = artwork.isTarin() ? 2 : 1;
    const auto cell = companionSpriteCrop(*atlas.image, 0, 0, scale * static_cast<std::int64_t>(stageWidth), scale * static_cast<std::int64_t>(stageHeight));
    if (!cell) return;

    const std::string prefix(artwork.prefix());
    layer_->setName(prefix + ".speaking");
    stage_->setName(prefix + ".speechStage");

    if (artwork.isTarin()) {
        // The head is a sublayer of the torso, so it leaves the stage along with it.
        lowerBody_->removeFromSuperlayer();
        torso_->removeFromSuperlayer();
        if (figure_->superlayer() != stage_.get()) stage_->addSublayer(figure_);
        figure_->setFrame(QRectF(0, 0, stageWidth, stageHeight));
        figure_->setContents(cell);
        originalHead_ = cell;
    } else {
        // Rows from the top of the cell: the head above the torso above the lower body.
        const auto lower = companionSpriteCrop(*cell, 0, 94, 192, 114);
        const auto torso = companionSpriteCrop(*cell, 0, 48, 192, 46);
        const auto head = companionSpriteCrop(*cell, 0, 0, 192, 48);
        // All three pieces must exist before the tree changes. Their heights, 48 + 46 + 114, fill
        // the 208 rows of the cell.
        if (!lower || !torso || !head) return;
        figure_->removeFromSuperlayer();
        if (lowerBody_->superlayer() != stage_.get()) stage_->addSublayer(lowerBody_);
        if (torso_->superlayer() != stage_.get()) stage_->addSublayer(torso_);
        lowerBody_->setContents(lower);
        lowerBody_->setFrame(QRectF(0, 0, 192, 114));
        // Torso and head hinge at their lower middle.
        torso_->setContents(torso);
        torso_->setBounds(QRectF(0, 0, 192, 46));
        torso_->setAnchorPoint(QPointF(0.5, 0));
        // Layer coordinates run upward, so y = 114 is the top edge of the lower body and x = 96
        // the middle of the stage.
        torso_->setPosition(QPointF(96, 114));
        head_->setContents(head);
        head_->setBounds(QRectF(0, 0, 192, 48));
        head_->setAnchorPoint(QPointF(0.5, 0));
        // Measured in the torso's coordinates: 46 is its top edge, at stage height 114 + 46 = 160,
        // and the head's 48 points reach 208.
        head_->setPosition(QPointF(96, 46));
        originalHead_ = head;
    }
    // Set only once the layers are filled, and before the cached frames are applied, because
    // mouthLayer() chooses between figure_ and head_ by it.
    installedArtwork_ = artwork;
    if (const auto cached = frames_[artwork]; cached && cached->ok()) {
        headFrames_.assign(cached->value().begin(), cached->value().end());
        mouthLayer().setContents(headFrames_.front());
    }
}

void NYLASpeakingRenderer::prepareFrames(std::shared_ptr<const CompanionSpriteImage> head, const NYLASpeechArtwork& artwork) {
    // A cached failure also ends here: no new build is started and the original head stays.
    if (const auto cached = frames_[artwork]) {
        if (cached->ok() && !cached->value().empty()) {
            headFrames_.assign(cached->value().begin(), cached->value().end());
            mouthLayer().setContents(headFrames_.front());
        }
        return;
    }
    preparingArtwork_ = artwork;
    // The qualified name is needed because the member detach() hides the namespace's function. The
    // stop token lets the destructor end the wait.
    korvel::detach(main_, awaitingFrames(frames_, artwork, std::move(head),
                                 [weak = std::weak_ptr<Handle>(handle_)](const NYLASpeechArtwork& built, const NYLAMouthFrameCache::Outcome& outcome) {
                                     if (const auto handle = weak.lock(); handle && handle->renderer != nullptr) {
                                         handle->renderer->framesBuilt(built, outcome);
                                     }
                                 }),
                   waits_.get_token());
}

void NYLASpeakingRenderer::framesBuilt(const NYLASpeechArtwork& artwork, const NYLAMouthFrameCache::Outcome& outcome) {
    // Frames for artwork that has since been replaced are dropped, leaving preparingArtwork_ to
    // the newer request.
    if (installedArtwork_ != artwork) return;
    preparingArtwork_.reset();
    // After a failed or empty build the original head remains, and animate() keeps returning early
    // for want of frames.
    if (!outcome.ok() || outcome.value().empty()) return;
    headFrames_.assign(outcome.value().begin(), outcome.value().end());
    mouthLayer().setContents(headFrames_.front());
}

void NYLASpeakingRenderer::animate(const NYLAMouthPlan& plan) {
    currentPlan_ = plan;
    const std::string key = isTarin() ? figureMouthKey : mouthKey;
    CompanionLayer& mouth = mouthLayer();
    // A single shape is no movement, so the mouth closes and the next plan starts from an aperture
    // of 0.
    if (plan.shapes.size() < 2) {
        mouth.removeAnimation(key);
        showClosedMouth();
        motion_.reset();
        return;
    }
    // Until frames arrive the plan is only recorded; neither the mouth nor the body moves.
    if (headFrames_.empty()) return;

    const Executor::TimePoint now = main_.now();
    animateBodyIfNeeded(now);
    // Samples the outgoing motion at this moment, so the new one starts from the mouth's present
    // opening instead of jumping. This must precede the replacing of motion_ and motionStart_.
    const double aperture = motion_ ? motion_->aperture(companionSecondsBetween(motionStart_, now)) : 0;
    motion_.emplace(plan, aperture);
    motionStart_ = now;

    const std::vector<int> indices = motion_->frameIndices(static_cast<int>(headFrames_.size()));
    mouth.setContents(headFrames_.front());
    const std::size_t n = indices.size();
    // The key times divide by n - 1, which needs at least two frames.
    if (n < 2) return;
    std::vector<CompanionLayerImage> values;
    std::vector<double> keyTimes;
    values.reserve(n);
    keyTimes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        values.push_back(headFrames_[static_cast<std::size_t>(std::clamp(indices[i], 0, static_cast<int>(headFrames_.size()) - 1))]);
        // Spreads the frames evenly: five of them fall at 0, 0.25, 0.5, 0.75 and 1.
        keyTimes.push_back(static_cast<double>(i) / static_cast<double>(n - 1));
    }
    CompanionKeyframeAnimation animation;
    animation.values = std::move(values);
    animation.keyTimes = std::move(keyTimes);
    animation.duration = plan.duration;
    // Frames are separate drawings, so they switch without blending.
    animation.calculation = CompanionKeyframeAnimation::Calculation::discrete;
    mouth.addAnimation(key, std::move(animation));
}

void NYLASpeakingRenderer::animateBodyIfNeeded(Executor::TimePoint now) {
    if (!isTarin()) return;
    // Measured from the start of the last sway, with a small tolerance for a call that comes a
    // hair early. With no earlier sway it starts at once.
    if (lastBodyMotion_ && companionSecondsBetween(*lastBodyMotion_, now) < swayInterval - companionMediaTolerance) return;
    lastBodyMotion_ = now;
    const double sx = layoutScaleX_;
    const double sy = layoutScaleY_;
    std::vector<QTransform> values;
    std::vector<double> keyTimes;
    values.reserve(swaySteps + 1);
    keyTimes.reserve(swaySteps + 1);
    for (int i = 0; i <= swaySteps; ++i) {
        keyTimes.push_back(static_cast<double>(i) / swaySteps);
        // The ends use the exact resting scale, as the computed sine of pi is not quite zero.
        if (i == 0 || i == swaySteps) {
            values.push_back(QTransform::fromScale(sx, sy));
            continue;
        }
        const double p = static_cast<double>(i) / swaySteps;
        // The envelope g rises from 0 to 1 and back, while h swings once each way. At a quarter g
        // is 0.5 and h is 1, so the shear is 0.0013 · sx; at three quarters it is the opposite.
        // Midway the stretch peaks at 0.0012, about 0.24 points at the top, 200 points above the
        // pivot.
        const double g = std::pow(std::sin(std::numbers::pi * p), 2);
        const double h = std::sin(2 * std::numbers::pi * p);
        const double c = 0.0026 * g * h * sx;
        const double stretch = 0.0012 * g;
        // x' = sx·x + c·(y − pivot), y' = sy·(y + stretch·(y − pivot)).
        values.emplace_back(sx, 0, c, sy * (1 + stretch), -c * swayPivot, -sy * stretch * swayPivot);
    }
    CompanionKeyframeAnimation sway;
    sway.values = std::move(values);
    sway.keyTimes = std::move(keyTimes);
    sway.duration = swayDuration;
    sway.calculation = CompanionKeyframeAnimation::Calculation::linear;
    stage_->addAnimation(swayKey, std::move(sway));
}

void NYLASpeakingRenderer::settle() {
    currentPlan_.reset();
    motion_.reset();
    head_->removeAllAnimations();
    figure_->removeAllAnimations();
    stage_->removeAllAnimations();
    // Lets the next speech sway at once instead of waiting out the interval.
    lastBodyMotion_.reset();
    showClosedMouth();
    if (isPresenting_) {
        // The flag and the layer change before the callback, so the owner reads the final state,
        // and a settle() called from inside it doesn't notify again.
        isPresenting_ = false;
        layer_->setHidden(true);
        if (visibilityChanged) visibilityChanged();
    }
}

void NYLASpeakingRenderer::detach() {
    subscription_.reset();
    // With the pointer cleared, a later configure() with the same publisher counts as a new one
    // and subscribes again. The installed body and its frames are kept.
    progress_ = nullptr;
    progressLifetime_.reset();
    ownership_.clear();
    settle();
}

}  // namespace korvel
