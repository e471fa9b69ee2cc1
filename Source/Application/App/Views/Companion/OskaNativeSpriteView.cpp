/*
 * Plays the companion's sprite by choosing, in a fixed order, between speech, the listening pose,
 * a still cell, a one-shot motion and a base pose. Inputs, widget events and arriving motion
 * sheets lead to updatePlayback, which makes that choice and calls one of the show methods or
 * startEvent. Those record what they put on the layer, so a repeated update can leave a running
 * animation alone. removeCurrentAnimation clears these records together with the layer's
 * animations, so it has to run before a new record is written. A motion sheet missing from the
 * cache is requested by prepare, and sheetPrepared updates again once the wait ends.
 */
#include "Views/Companion/OskaNativeSpriteView.h"

#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QPointer>
#include <QWindow>

#include <chrono>
#include <numeric>

#include "Companion/NYLAMouthShape.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

namespace {

// Characters other than oska count as blue, so a colour change made while one of them is shown
// compares equal in setInputs and installs no new artwork.
CompanionDressColour normalisedColour(CompanionCharacter character, CompanionDressColour colour) {
    return character == CompanionCharacter::oska ? colour : CompanionDressColour::blue;
}

// The same rule for outfits: anyone but tarin counts as black.
CompanionTarinOutfit normalisedOutfit(CompanionCharacter character, CompanionTarinOutfit outfit) {
    return character == CompanionCharacter::tarin ? outfit : CompanionTarinOutfit::black;
}

// An empty result makes showStatic leave the layer as it is.
std::optional<CompanionUnitRect> firstFrame(const OskaSpriteAtlas& atlas, CompanionAnimation animation) {
    const std::vector<CompanionUnitRect> frames = atlas.manifest.frames(animation);
    if (frames.empty()) return std::nullopt;
    return frames.front();
}

// Waits for a motion sheet, then tells the view if it is still there.
Task<void> awaitingSheet(CompanionMotionCache& cache, CompanionMotionSheet sheet, std::function<void()> arrived) {
    (void)co_await cache.prepare(sheet);
    // Runs whatever outcome prepare had, since the view looks the sheet up in the cache again. The
    // sheet and this callback are by-value coroutine parameters and so survive the wait, while the
    // cache is only referenced.
    arrived();
}

}  // namespace

OskaNativeSpriteView::OskaNativeSpriteView(Executor& clock, CompanionMotionCache* motionCache, AtlasSource atlases,
                                           NYLAMouthFrameCache* frames, QWidget* parent)
    : CompanionLayerView(clock, parent),
      clock_(clock),
      spriteLayer_(CompanionLayer::make(clock, "companion.sprite")),
      speakingRenderer_(clock, frames),
      motionCache_(motionCache != nullptr ? *motionCache : CompanionMotionCache::shared()),
      atlases_(atlases ? std::move(atlases) : AtlasSource(&OskaSpriteAtlas::bundled)),
      reduceMotionSource_([] { return !QApplication::isEffectEnabled(Qt::UI_General); }) {
    setAccessibleName(QString());
    layer()->addSublayer(spriteLayer_);
    layer()->addSublayer(speakingRenderer_.layer());
    // Hiding follows the renderer at once, but a change reported during updatePlayback or
    // installArtwork starts no nested update, because the flag is set there.
    speakingRenderer_.visibilityChanged = [view = QPointer<OskaNativeSpriteView>(this)] {
        if (view == nullptr) return;
        view->spriteLayer_->setHidden(view->speakingRenderer_.isPresenting());
        if (!view->isUpdatingPlayback_) view->updatePlayback();
    };
    installArtwork(CompanionCharacter::oska);
    layoutLayers();
}

OskaNativeSpriteView::~OskaNativeSpriteView() {
    // Ends the waits started by prepare, which carry this source's token.
    sheetWaits_.request_stop();
    dismantle();
    speakingRenderer_.visibilityChanged = nullptr;
}

void OskaNativeSpriteView::setInputs(const CompanionSpritePresentation& inputs, bool environmentReduceMotion) {
    const CompanionDressColour colour = normalisedColour(inputs.character, inputs.dressColour);
    const CompanionTarinOutfit outfit = normalisedOutfit(inputs.character, inputs.tarinOutfit);
    // Normalised values are compared, not the raw inputs: with tarin shown, a dress colour going
    // from blue to another is still blue here. The two fields are set before installArtwork
    // because it reads them, whereas it takes the character as an argument and stores it itself.
    if (inputs.character != character_ || colour != dressColour_ || outfit != tarinOutfit_) {
        dressColour_ = colour;
        tarinOutfit_ = outfit;
        installArtwork(inputs.character);
    }
    currentAnimation_ = inputs.animation;
    lookDirection_ = inputs.lookDirection;
    lookSectorCount_ = inputs.lookSectorCount;
    currentEvent_ = inputs.event;
    isListening_ = inputs.isListening;
    requested_ = inputs.isAnimating;
    // Held as a bare pointer and handed to the renderer again on later updates, so the object must
    // live until other inputs replace it.
    speechProgress_ = inputs.speechProgress;
    speechSourceIDs_ = inputs.speechSourceIDs;
    environmentReduceMotion_ = environmentReduceMotion;
    updatePlayback();
}

void OskaNativeSpriteView::setReduceMotionSource(ReduceMotionSource source) {
    reduceMotionSource_ = std::move(source);
    updatePlayback();
}

void OskaNativeSpriteView::reduceMotionSettingChanged() { updatePlayback(); }

bool OskaNativeSpriteView::reducesMotion() const {
    // Either source is enough to reduce motion. An empty function counts as not reducing it.
    return environmentReduceMotion_ || (reduceMotionSource_ && reduceMotionSource_());
}

// Leaves the layer's image and rectangle alone, so the last cell set stays visible. The active
// event goes too, because the timer that would have finished it has just been cancelled.
void OskaNativeSpriteView::dismantle() {
    removeCurrentAnimation();
    motion_.activeEvent.reset();
    speakingRenderer_.settle();
}

void OskaNativeSpriteView::leaveWindow() { dismantle(); }

void OskaNativeSpriteView::installArtwork(CompanionCharacter character) {
    const bool wasUpdating = isUpdatingPlayback_;
    // Settling the renderer may report a visibility change, and an update at that point would see
    // a half-switched character. The earlier value is restored at the end, so a caller that
    // already holds the flag keeps it.
    isUpdatingPlayback_ = true;
    ++artworkInstallCount_;
    removeCurrentAnimation();
    motion_.activeEvent.reset();
    speakingRenderer_.settle();
    // The main image is about to replace whatever motion sheet was on the layer. With the old key
    // left in place, gazeSheetShown and showMainSheet would act on a sheet that is no longer
    // there.
    currentSheet_.reset();
    character_ = character;
    spriteLayer_->removeAllSublayers();
    OskaSpriteAtlas::Outcome outcome = atlases_(character, dressColour_, tarinOutfit_);
    if (outcome.ok()) {
        atlas_ = outcome.value();
        spriteLayer_->setContents(atlas_->image);
        if (const auto first = firstFrame(*atlas_, CompanionAnimation::idle)) spriteLayer_->setContentsRect(*first);
    } else {
        // Without an atlas, updatePlayback stops early, so the placeholder text stays until the
        // next installArtwork removes the sublayers.
        atlas_.reset();
        spriteLayer_->setContents(nullptr);
        auto placeholder = CompanionLayer::make(clock_, "companion.placeholder");
        placeholder->setText(CompanionLayerText{QString::fromUtf8(displayName(character).data(), static_cast<qsizetype>(displayName(character).size())) + QStringLiteral("\nunavailable"), 10,
                                                palette().color(QPalette::PlaceholderText)});
        placeholder->setFrame(QRectF(0, 0, width(), height()));
        spriteLayer_->addSublayer(std::move(placeholder));
    }
    isUpdatingPlayback_ = wasUpdating;
}

// Cancels the completion timer together with the animation it belongs to, so the timer of a
// replaced one-shot cannot end its successor. The layer's contents, its rectangle and
// currentSheet_ are untouched. Values needed from the cleared fields, such as the gaze turn, must
// be read beforehand.
void OskaNativeSpriteView::removeCurrentAnimation() {
    completionTask_.cancel();
    completionTask_ = {};
    spriteLayer_->removeAnimation(framesKey);
    spriteLayer_->removeAnimation(poseHandoffKey);
    installedAnimation_.reset();
    installedEventID_.reset();
    pendingWaveID_.reset();
    installedStaticRect_.reset();
    gazeTarget_.reset();
    gazeTurn_.reset();
}

void OskaNativeSpriteView::updatePlayback() {
    if (isUpdatingPlayback_) return;
    isUpdatingPlayback_ = true;
    // Lowers the flag on every return path below.
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{isUpdatingPlayback_};

    if (atlas_ == nullptr) {
        speakingRenderer_.detach();
        dismantle();
        return;
    }
    // Keeps the atlas alive for the whole update, as the helpers take it by reference.
    const std::shared_ptr<const OskaSpriteAtlas> atlas = atlas_;

    const QWidget* top = window();
    const QWindow* handle = top->windowHandle();
    // The handle is null until Qt has created the native window. The tests below check hasWindow
    // first, so a null handle is not dereferenced.
    const bool hasWindow = handle != nullptr && top->isVisible();
    const bool occluded = !hasWindow || !handle->isExposed() || top->isMinimized();
    const bool hidden = !isVisible();
    const bool reduceMotion = reducesMotion();
    const bool canAnimate = requested_ && hasWindow && !occluded && !hidden && !reduceMotion;

    const bool speaks = supportsSpeechAnimation(character_);
    // Configured before isPresenting is read, because that answer decides the rest of the update.
    // Characters that cannot speak pass null progress, a null atlas and false, and listening also
    // turns speech off.
    speakingRenderer_.configure(speaks ? const_cast<ReaderSpeechProgress*>(speechProgress_) : nullptr, speechSourceIDs_,
                                canAnimate && speaks && !isListening_, speaks ? atlas : nullptr, dressColour_, character_,
                                tarinOutfit_);
    spriteLayer_->setHidden(speakingRenderer_.isPresenting());

    if (speakingRenderer_.isPresenting()) {
        // The event is still handed to motion_, with playback not allowed, and whatever is active
        // is dropped, so no one-shot is left waiting beneath the speaking figure.
        motion_.accept(currentEvent_, false);
        motion_.activeEvent.reset();
        removeCurrentAnimation();
        return;
    }
    // Does not depend on canAnimate: the listening pose is a still and is shown with reduced
    // motion as well.
    if (isListening_) {
        motion_.accept(currentEvent_, false);
        motion_.activeEvent.reset();
        showStatic(atlas->manifest.listeningFrame(), false);
        return;
    }
    if (canAnimate) hasEverBeenVisible_ = true;
    // Until the view could animate for the first time, the event is withheld from motion_.accept.
    // One that was set before the window was exposed is therefore first offered when it can be
    // played. After that first time, a hidden view takes the path below and offers its events with
    // playback not allowed.
    if (requested_ && !reduceMotion && !hasEverBeenVisible_) {
        dismantle();
        showStatic(firstFrame(*atlas, currentAnimation_), false);
        return;
    }
    const bool accepted = motion_.accept(currentEvent_, canAnimate);
    if (!canAnimate) {
        dismantle();
        showStatic(firstFrame(*atlas, currentAnimation_), false);
        return;
    }
    // A wave gives way to a base animation that loops, such as one requested while the wave was
    // running or still waiting for its sheet.
    if (motion_.activeEvent && motion_.activeEvent->animation == CompanionAnimation::waving &&
        loopsWhileActive(currentAnimation_)) {
        motion_.activeEvent.reset();
        showBase(*atlas);
        return;
    }
    if (accepted && motion_.activeEvent) {
        startEvent(*motion_.activeEvent, *atlas);
        return;
    }
    if (motion_.activeEvent) {
        // Repeated updates during a one-shot arrive here, and matching ids leave it running. The
        // ids differ after sheetPrepared has cleared the installed one, which starts the waiting
        // wave.
        if (installedEventID_ != motion_.activeEvent->id) startEvent(*motion_.activeEvent, *atlas);
        return;
    }
    showBase(*atlas);
}

bool OskaNativeSpriteView::gazeSheetShown() const {
    return currentSheet_ && currentSheet_->kind == CompanionMotionSheet::Kind::gaze;
}

// Has to follow removeCurrentAnimation, which would take the transition away again, and precede
// the change of contents or rectangle that it covers.
void OskaNativeSpriteView::fade() { spriteLayer_->addAnimation(poseHandoffKey, CompanionFadeTransition{poseHandoffDuration}); }

// An empty currentSheet_ means that the atlas image is already on the layer, so the image is set
// again only after a motion sheet.
void OskaNativeSpriteView::showMainSheet(const CompanionUnitRect& rect) {
    if (currentSheet_) spriteLayer_->setContents(atlas_->image);
    currentSheet_.reset();
    spriteLayer_->setContentsRect(rect);
}

void OskaNativeSpriteView::showStatic(const std::optional<CompanionUnitRect>& rect, bool blend) {
    if (!rect || atlas_ == nullptr) return;
    // Showing the same cell again would go through removeCurrentAnimation and cut off a fade still
    // in progress, for example when a second update comes within the 0.08 seconds.
    if (!currentSheet_ && installedStaticRect_ == rect && !spriteLayer_->hasAnimation(framesKey)) return;
    removeCurrentAnimation();
    if (blend) fade();
    showMainSheet(*rect);
    // Written last because removeCurrentAnimation clears it.
    installedStaticRect_ = rect;
}

CompanionMotionSheet OskaNativeSpriteView::sheetKey(CompanionMotionSheet::Kind kind) const {
    return CompanionMotionSheet{character_, normalisedColour(character_, dressColour_), normalisedOutfit(character_, tarinOutfit_), kind};
}

void OskaNativeSpriteView::showBase(const OskaSpriteAtlas& atlas) {
    const std::vector<CompanionUnitRect> frames = atlas.manifest.frames(currentAnimation_);
    if (frames.empty()) {
        dismantle();
        return;
    }
    if (loopsWhileActive(currentAnimation_)) {
        // The loop is already running; installing it again would throw it back to its first frame.
        if (installedAnimation_ == currentAnimation_ && spriteLayer_->hasAnimation(framesKey)) return;
        removeCurrentAnimation();
        showMainSheet(frames.front());
        spriteLayer_->addAnimation(framesKey, frameAnimation(currentAnimation_, atlas, true));
        installedAnimation_ = currentAnimation_;
        return;
    }
    // A base animation that neither loops nor is idle appears as its first cell only.
    if (currentAnimation_ != CompanionAnimation::idle) {
        showStatic(frames.front(), false);
        return;
    }
    // Read now because showStatic resets currentSheet_. Only a change away from the gaze sheet is
    // faded.
    const bool blend = gazeSheetShown();
    // A direction counts only with 16 or 64 sectors and within 0 to count - 1. Anything else shows
    // the plain idle cell.
    if (lookDirection_ && (lookSectorCount_ == 16 || lookSectorCount_ == 64) && *lookDirection_ >= 0 &&
        *lookDirection_ < lookSectorCount_) {
        const int d = *lookDirection_;
        const CompanionMotionSheet sheet = sheetKey(CompanionMotionSheet::Kind::gaze);
        const std::optional<CompanionMotionCache::Outcome> outcome = motionCache_[sheet];
        if (outcome && outcome->ok()) {
            // Gaze targets are numbered in 64 steps: direction 5 of 16 becomes 5 * 4 = 20, while
            // direction 5 of 64 stays 5.
            showGaze(d * (64 / lookSectorCount_), sheet, outcome->value());
            return;
        }
        // No outcome means the sheet has not been loaded, so it is requested. A failed outcome is
        // not requested again. In both cases the main sheet's 16 look frames stand in.
        if (!outcome) prepare(sheet);
        int d16 = d;
        // Rounds 64 sectors to the nearest of 16: 5 gives 7 / 4 = 1, 6 gives 8 / 4 = 2 and 61
        // gives 63 / 4 = 15. From 62 on the result would be 16, one past the end, so it wraps to
        // 0.
        if (lookSectorCount_ == 64) d16 = d >= 62 ? 0 : (d + 2) / 4;
        const std::optional<CompanionUnitRect> look = atlas.manifest.lookFrame(d16);
        showStatic(look ? look : std::optional(frames.front()), blend);
        return;
    }
    showStatic(frames.front(), blend);
}

void OskaNativeSpriteView::startEvent(const CompanionMotionEvent& event, const OskaSpriteAtlas& atlas) {
    const std::vector<CompanionUnitRect> frames = atlas.manifest.frames(event.animation);
    // An event without frames is dropped, since with no animation there would be no timer to
    // finish it.
    if (frames.empty()) {
        motion_.activeEvent.reset();
        showBase(atlas);
        return;
    }
    removeCurrentAnimation();
    std::optional<CompanionKeyframeAnimation> animation;
    if (event.animation == CompanionAnimation::waving) {
        const CompanionMotionSheet sheet = sheetKey(CompanionMotionSheet::Kind::wave);
        const std::optional<CompanionMotionCache::Outcome> outcome = motionCache_[sheet];
        if (!outcome) {
            showStatic(firstFrame(atlas, CompanionAnimation::idle), gazeSheetShown());
            // Both ids are set after showStatic, which clears them. The installed id stops further
            // updates from starting the wave again, and the pending id lets sheetPrepared
            // recognise it. No completion timer runs yet, so the event stays active while it
            // waits.
            installedEventID_ = event.id;
            pendingWaveID_ = event.id;
            prepare(sheet);
            return;
        }
        if (outcome->ok()) {
            std::vector<CompanionUnitRect> cells;
            std::vector<double> times;
            for (int i = 0; i < 24; ++i) {
                // The wave sheet is 8 columns by 3 rows, with the first row at the highest y: cell
                // 0 is at (0, 2/3), cell 8 at (0, 1/3) and cell 23 at (7/8, 0).
                cells.push_back(CompanionUnitRect{(i % 8) / 8.0, 1.0 - (i / 8 + 1) / 3.0, 1.0 / 8, 1.0 / 3});
            }
            // One more time than there are cells: each cell starts at its own time, and the final
            // 1.0 closes the last one. Over one second each cell lasts 1/24 s.
            for (int i = 0; i <= 24; ++i) times.push_back(i / 24.0);
            if (gazeSheetShown()) fade();
            if (currentSheet_ != sheet) spriteLayer_->setContents(outcome->value());
            currentSheet_ = sheet;
            // The layer itself holds the last cell, so that is what remains if the animation ends
            // before the completion timer has run.
            spriteLayer_->setContentsRect(cells.back());
            animation = discreteAnimation(std::move(cells), std::move(times), 1.0);
        }
    }
    // Reached by events other than waving, and by a wave whose sheet failed to load, which then
    // plays from the main sheet.
    if (!animation) {
        showMainSheet(frames.front());
        animation = frameAnimation(event.animation, atlas, false);
    }
    // Read before the animation is moved from.
    const double duration = animation->duration;
    spriteLayer_->addAnimation(framesKey, std::move(*animation));
    installedEventID_ = event.id;
    const auto delay = std::chrono::duration_cast<Executor::Clock::duration>(std::chrono::duration<double>(duration));
    completionTask_ = clock_.postAfter(delay, [view = QPointer<OskaNativeSpriteView>(this), id = event.id] {
        if (view == nullptr) return;
        view->completionTask_ = {};
        // Only an event that motion_ confirms as finished moves playback on. Clearing the records
        // first lets the update choose the base pose or another event afresh.
        if (view->motion_.finish(id)) {
            view->removeCurrentAnimation();
            view->updatePlayback();
        }
    });
}

// Seconds since the epoch of clock_. showGaze turns them back into a time point of the same clock
// for the animation's start.
double OskaNativeSpriteView::mediaSeconds() const {
    return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
}

void OskaNativeSpriteView::showGaze(int target, const CompanionMotionSheet& sheet, const CompanionLayerImage& image) {
    // The same target leaves a turn in progress undisturbed.
    if (gazeTarget_ == target) return;
    const double now = mediaSeconds();
    std::optional<CompanionGazeTurn> turn;
    // Worked out before removeCurrentAnimation, which clears both gaze fields. A turn on record is
    // redirected, a resting gaze starts a new turn from its target, and without either the target
    // cell is shown directly.
    if (gazeTurn_) {
        turn = gazeTurn_->retarget(target, now);
    } else if (gazeTarget_) {
        turn = CompanionGazeTurn(*gazeTarget_, target, now, 0);
    }
    removeCurrentAnimation();
    if (currentSheet_ != sheet) {
        fade();
        spriteLayer_->setContents(image);
    }
    currentSheet_ = sheet;
    // The layer holds the target cell beneath the animation, so the gaze rests there when the turn
    // ends.
    spriteLayer_->setContentsRect(sheet.frame(target));
    gazeTarget_ = target;
    // With fewer than two cells there is nothing to step through, and gazeTurn_ stays empty.
    if (!turn || turn->indices.size() < 2) return;
    std::vector<CompanionUnitRect> cells;
    for (const int index : turn->indices) cells.push_back(sheet.frame(index));
    CompanionKeyframeAnimation animation = discreteAnimation(std::move(cells), turn->keyTimes, turn->duration);
    // The start comes from the turn itself, which keeps the cells on screen in step with the times
    // retarget works from.
    animation.beginTime = Executor::TimePoint(
        std::chrono::duration_cast<Executor::Clock::duration>(std::chrono::duration<double>(turn->started)));
    gazeTurn_ = std::move(turn);
    spriteLayer_->addAnimation(framesKey, std::move(animation));
}

void OskaNativeSpriteView::prepare(const CompanionMotionSheet& sheet) {
    // Each update that finds the sheet missing comes here, so a sheet already being waited for is
    // not requested twice.
    if (!preparingSheets_.insert(sheet).second) return;
    detach(clock_, awaitingSheet(motionCache_, sheet, [view = QPointer<OskaNativeSpriteView>(this), sheet] {
               if (view != nullptr) view->sheetPrepared(sheet);
           }),
           sheetWaits_.get_token());
}

void OskaNativeSpriteView::sheetPrepared(const CompanionMotionSheet& sheet) {
    // Erased before any return, so that a later update may ask for the sheet again.
    preparingSheets_.erase(sheet);
    // The look changed during the load, so this sheet has no bearing on what is shown now.
    if (sheet.character != character_ || sheet.colour != normalisedColour(character_, dressColour_) ||
        sheet.tarinOutfit != normalisedOutfit(character_, tarinOutfit_)) {
        return;
    }
    if (sheet.kind == CompanionMotionSheet::Kind::wave && pendingWaveID_ && motion_.activeEvent &&
        *pendingWaveID_ == motion_.activeEvent->id) {
        // Makes the wave look not yet started, so updatePlayback calls startEvent again, this time
        // with the outcome in the cache.
        installedEventID_.reset();
    }
    updatePlayback();
}

CompanionKeyframeAnimation OskaNativeSpriteView::frameAnimation(CompanionAnimation animation, const OskaSpriteAtlas& atlas,
                                                                bool repeatsForever) {
    std::vector<CompanionUnitRect> frames = atlas.manifest.frames(animation);
    // Ends on the first frame again. The animation must have frames, since front() on an empty
    // list is undefined; the callers here check that beforehand.
    frames.push_back(frames.front());
    const std::vector<std::int64_t>& durations = atlas.manifest.sequences.at(animation).durationsMilliseconds;
    const std::int64_t total = std::accumulate(durations.begin(), durations.end(), std::int64_t{0});
    // Milliseconds become seconds: frames of 100, 150 and 250 ms give 0.5.
    CompanionKeyframeAnimation result = discreteAnimation(std::move(frames), atlas.manifest.keyTimes(animation),
                                                          static_cast<double>(total) / 1000.0);
    result.repeatsForever = repeatsForever;
    return result;
}

CompanionKeyframeAnimation OskaNativeSpriteView::discreteAnimation(std::vector<CompanionUnitRect> frames, std::vector<double> times,
                                                                   double duration) {
    CompanionKeyframeAnimation animation;
    animation.values = std::move(frames);
    animation.keyTimes = std::move(times);
    animation.duration = duration;
    // Each cell is held until the next key time. Interpolating between rectangles would slide the
    // view across the sheet.
    animation.calculation = CompanionKeyframeAnimation::Calculation::discrete;
    return animation;
}

void OskaNativeSpriteView::layoutLayers() {
    const QRectF bounds(0, 0, width(), height());
    spriteLayer_->setFrame(bounds);
    // Covers the placeholder, which is a sublayer of the sprite layer.
    for (const auto& sublayer : spriteLayer_->sublayers()) sublayer->setFrame(QRectF(0, 0, width(), height()));
    speakingRenderer_.layout(bounds);
}

void OskaNativeSpriteView::resizeEvent(QResizeEvent* event) {
    CompanionLayerView::resizeEvent(event);
    layoutLayers();
}

void OskaNativeSpriteView::showEvent(QShowEvent* event) {
    CompanionLayerView::showEvent(event);
    updatePlayback();
}

void OskaNativeSpriteView::hideEvent(QHideEvent* event) {
    CompanionLayerView::hideEvent(event);
    updatePlayback();
}

bool OskaNativeSpriteView::event(QEvent* event) {
    const bool result = CompanionLayerView::event(event);
    if (event->type() == QEvent::ParentChange) {
        // A new top-level: leave the old window, then arrive in the new one.
        leaveWindow();
        updatePlayback();
    }
    return result;
}

bool OskaNativeSpriteView::eventFilter(QObject* watched, QEvent* event) {
    const bool result = CompanionLayerView::eventFilter(watched, event);
    const QWidget* top = window();
    // State changes are delivered to the top-level widget and expose events to its QWindow, so
    // both are matched. Either can change the occlusion that updatePlayback reads without a show
    // or hide event for this view.
    if ((watched == top && event->type() == QEvent::WindowStateChange) ||
        (watched == top->windowHandle() && event->type() == QEvent::Expose)) {
        updatePlayback();
    }
    return result;
}

}  // namespace korvel
