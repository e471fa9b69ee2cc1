#pragma once

#include <QAbstractButton>
#include <QImage>

#include <functional>
#include <optional>

#include "Companion/CompanionAnimation.h"
#include "Companion/CompanionDressColour.h"
#include "Companion/CompanionTarinOutfit.h"
#include "Foundation/ChangeNotifier.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "Views/Workspace/DefaultCompanionLauncherState.h"

namespace korvel {

class CompanionMotionCache;
class NYLAMouthFrameCache;
class OskaSpriteView;

class CompanionPreferences;

// The sidebar's button with the default companion character ("open-default-companion"): a
// square of the artwork size plus a 4-point margin, all of it clickable, that calls its action.
// Its tool tip and accessible name are "Open " and the character's name, its description "Open
// your default companion". With the sidebar companion on it shows the live sprite (given a sprite
// clock; without one the character's still picture at the sprite's size), which waves when it
// comes into view; otherwise
// the still picture, or the "person.crop.circle" symbol without one. Reduce motion is the
// desktop's "animations off" setting (Qt's general UI effects), read through an injectable source.
// Main thread only; the preferences must outlive the button.
class DefaultCompanionLauncher final : public QAbstractButton {
    Q_OBJECT

public:
    struct SidebarArtwork {
        QImage image;
        // How far to move the picture down, in units of its side, so that the visible figure sits
        // in the middle; positive when the figure's centre lies above the picture's.
        double verticalInkOffsetRatio = 0;
    };
    enum class Artwork { sprite, still, symbol };

    using ArtworkSource =
        std::function<std::optional<SidebarArtwork>(KORVELCompanionCharacter, CompanionDressColour, CompanionTarinOutfit)>;
    using ReduceMotionSource = std::function<bool()>;

    static constexpr int margin = 4;

    DefaultCompanionLauncher(CompanionPreferences& preferences, std::function<void()> action, CompanionAnimation animation,
                             double artworkSize, QWidget* parent = nullptr);

    // The sidebar recomputes both as its Session's request and its width change.
    void setAnimation(CompanionAnimation animation);
    void setArtworkSize(double artworkSize);
    CompanionAnimation animation() const { return animation_; }
    double artworkSize() const { return artworkSize_; }

    // Tests give their own; the defaults are `cachedArtwork` and the desktop's setting.
    void setArtworkSource(ArtworkSource source);
    void setReduceMotionSource(ReduceMotionSource source);
    // Reads the reduce-motion setting again and reacts when it changed.
    void reduceMotionSettingChanged();
    // The media clock of the live sprite (the main executor, which must outlive the button); none
    // draws the still picture in its place. Caches none: the process-wide ones.
    void setSpriteClock(Executor* clock, CompanionMotionCache* motionCache = nullptr, NYLAMouthFrameCache* mouthFrames = nullptr);
    // The live sprite while it is shown, else null.
    OskaSpriteView* sprite() const;

    const DefaultCompanionLauncherState& state() const { return state_; }
    DefaultCompanionLauncherState& state() { return state_; }
    Artwork artwork() const;
    CompanionSpritePresentation spritePresentation() const;
    bool reducesMotion() const { return reduceMotion_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The first cell of the look's idle row, from the process-wide cache (filled from
    // OskaSpriteAtlas::bundled). The dress colour counts only for `oska` and the outfit only for
    // `tarin`; other characters take `blue` and `black`. None when the atlas fails, has no idle
    // row or its cell cannot be cut; such failures are not kept, so the next call tries again.
    static std::optional<SidebarArtwork> cachedArtwork(KORVELCompanionCharacter character, CompanionDressColour dressColour,
                                                       CompanionTarinOutfit tarinOutfit);

    // (height / 2 − (top + bottom) / 2) / max(width, height), where top is the first row and
    // bottom one past the last row with ink (an alpha byte above 7). Measured only for images of
    // 1 to 512 pixels a side in the 32-bit formats with alpha (ARGB32, RGBA8888 and their
    // premultiplied forms); every other image, and one without ink, gives 0.
    static double verticalInkOffsetRatio(const QImage& image);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void preferencesChanged();
    void updateTexts();
    std::optional<SidebarArtwork> currentArtwork() const;
    void refresh();
    void syncSprite();

    CompanionPreferences& preferences_;
    CompanionAnimation animation_;
    double artworkSize_;
    ArtworkSource artworkSource_;
    ReduceMotionSource reduceMotionSource_;
    bool reduceMotion_ = false;
    DefaultCompanionLauncherState state_;
    bool shownSidebarCompanion_;
    KORVELCompanionCharacter shownCharacter_;
    ChangeNotifier::Subscription preferencesSubscription_;
    Executor* spriteClock_ = nullptr;
    CompanionMotionCache* spriteMotionCache_ = nullptr;
    NYLAMouthFrameCache* spriteMouthFrames_ = nullptr;
    OskaSpriteView* sprite_ = nullptr;
};

}  // namespace korvel
