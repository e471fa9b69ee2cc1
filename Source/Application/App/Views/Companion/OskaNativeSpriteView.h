#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "Companion/CompanionAnimation.h"
#include "Companion/CompanionCharacter.h"
#include "Companion/CompanionDressColour.h"
#include "Companion/CompanionGazeTurn.h"
#include "Companion/CompanionMotionCache.h"
#include "Companion/CompanionMotionPlaybackState.h"
#include "Companion/CompanionMotionSheet.h"
#include "Companion/CompanionSpritePresentation.h"
#include "Companion/CompanionTarinOutfit.h"
#include "Companion/OskaSpriteAtlas.h"
#include "Views/Companion/CompanionLayerView.h"
#include "Views/Companion/NYLASpeakingRenderer.h"

namespace korvel {

// The companion's sprite player. On every update it decides what `spriteLayer` shows — nothing,
// one still cell, a looping base animation, a one-shot motion, a gaze pose, the listening pose —
// or hides it while the speaking renderer shows the speaking figure over it.
//
// It animates only while the animation is wanted, the view is shown in an exposed, unminimised
// top-level and motion is not reduced (the input flag, else the desktop's animations-off setting).
// Frames are keyframe animations of the layer's contents rectangle on `clock`; the completion of a
// one-shot and the arrival of a motion sheet come back on `clock`, and end when the view is gone
// (a sheet's load goes on in the cache).
// Main thread only; `clock` and the caches must outlive the view.
class OskaNativeSpriteView : public CompanionLayerView {
public:
    using AtlasSource = std::function<OskaSpriteAtlas::Outcome(CompanionCharacter, CompanionDressColour, CompanionTarinOutfit)>;
    using ReduceMotionSource = std::function<bool()>;

    static constexpr const char* framesKey = "companion.frames";
    static constexpr const char* poseHandoffKey = "companion.poseHandoff";
    static constexpr double poseHandoffDuration = 0.08;

    // `motionCache` none: the shared cache; `atlases` none: the bundled atlases; `frames` none:
    // the process-wide mouth frames.
    explicit OskaNativeSpriteView(Executor& clock, CompanionMotionCache* motionCache = nullptr, AtlasSource atlases = {},
                                  NYLAMouthFrameCache* frames = nullptr, QWidget* parent = nullptr);
    ~OskaNativeSpriteView() override;

    // Takes new inputs (colour and outfit normalised; new artwork only when the look changed) and
    // updates.
    void setInputs(const CompanionSpritePresentation& inputs, bool environmentReduceMotion = false);
    void setReduceMotionSource(ReduceMotionSource source);
    // The desktop's animations setting changed.
    void reduceMotionSettingChanged();

    void updatePlayback();
    // Stops everything and settles the renderer, as when the view leaves its window.
    void dismantle();

    // Frame animations of the main sheet and stepped ones of any cells.
    static CompanionKeyframeAnimation frameAnimation(CompanionAnimation animation, const OskaSpriteAtlas& atlas, bool repeatsForever);
    static CompanionKeyframeAnimation discreteAnimation(std::vector<CompanionUnitRect> frames, std::vector<double> times, double duration);

    // For the owner and tests.
    const std::shared_ptr<CompanionLayer>& spriteLayer() const { return spriteLayer_; }
    NYLASpeakingRenderer& speakingRenderer() { return speakingRenderer_; }
    const std::shared_ptr<const OskaSpriteAtlas>& atlas() const { return atlas_; }
    CompanionCharacter character() const { return character_; }
    CompanionDressColour dressColour() const { return dressColour_; }
    const std::optional<CompanionMotionSheet>& currentSheet() const { return currentSheet_; }
    const std::optional<CompanionAnimation>& installedAnimation() const { return installedAnimation_; }
    const std::optional<UUID>& installedEventID() const { return installedEventID_; }
    const std::optional<CompanionUnitRect>& installedStaticRect() const { return installedStaticRect_; }
    const std::optional<int>& gazeTarget() const { return gazeTarget_; }
    const CompanionMotionPlaybackState& motion() const { return motion_; }
    int artworkInstallCount() const { return artworkInstallCount_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void installArtwork(CompanionCharacter character);
    void removeCurrentAnimation();
    void showStatic(const std::optional<CompanionUnitRect>& rect, bool blend);
    void showBase(const OskaSpriteAtlas& atlas);
    void startEvent(const CompanionMotionEvent& event, const OskaSpriteAtlas& atlas);
    void showGaze(int target, const CompanionMotionSheet& sheet, const CompanionLayerImage& image);
    void prepare(const CompanionMotionSheet& sheet);
    void sheetPrepared(const CompanionMotionSheet& sheet);
    void leaveWindow();
    void layoutLayers();
    bool reducesMotion() const;
    bool gazeSheetShown() const;
    void fade();
    void showMainSheet(const CompanionUnitRect& rect);
    CompanionMotionSheet sheetKey(CompanionMotionSheet::Kind kind) const;
    double mediaSeconds() const;

    Executor& clock_;
    std::shared_ptr<CompanionLayer> spriteLayer_;
    NYLASpeakingRenderer speakingRenderer_;
    const ReaderSpeechProgress* speechProgress_ = nullptr;
    std::set<std::string> speechSourceIDs_;
    bool isUpdatingPlayback_ = false;
    CompanionMotionCache& motionCache_;
    AtlasSource atlases_;
    ReduceMotionSource reduceMotionSource_;
    std::shared_ptr<const OskaSpriteAtlas> atlas_;
    CompanionDressColour dressColour_ = CompanionDressColour::blue;
    CompanionTarinOutfit tarinOutfit_ = CompanionTarinOutfit::black;
    CompanionCharacter character_ = CompanionCharacter::oska;
    CompanionAnimation currentAnimation_ = CompanionAnimation::idle;
    std::optional<int> lookDirection_;
    int lookSectorCount_ = 16;
    std::optional<CompanionMotionSheet> currentSheet_;
    std::optional<int> gazeTarget_;
    std::optional<CompanionGazeTurn> gazeTurn_;
    std::set<CompanionMotionSheet> preparingSheets_;
    std::stop_source sheetWaits_;
    std::optional<UUID> pendingWaveID_;
    std::optional<CompanionMotionEvent> currentEvent_;
    bool isListening_ = false;
    CompanionMotionPlaybackState motion_;
    bool requested_ = false;
    bool environmentReduceMotion_ = false;
    std::optional<CompanionAnimation> installedAnimation_;
    std::optional<UUID> installedEventID_;
    std::optional<CompanionUnitRect> installedStaticRect_;
    TimerHandle completionTask_;
    bool hasEverBeenVisible_ = false;
    int artworkInstallCount_ = 0;
};

}  // namespace korvel
