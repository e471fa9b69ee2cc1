#pragma once

#include <QWidget>

#include <functional>

#include "Views/Workspace/DefaultCompanionLauncher.h"

namespace korvel {

class CompanionMotionCache;
class CompanionPreferences;
class NYLAMouthFrameCache;
class OskaSpriteView;

// A companion character's preview in a fixed frame: given a sprite clock, the live sprite at 88
// points, idle, centred, in the look the preferences hold for it; without one its idle picture
// (the "person.crop.circle" symbol without a picture). Its accessible name is "<name> appearance
// preview". It follows the preferences. Main thread only; the preferences and the clock must
// outlive it.
class CompanionAppearancePreview final : public QWidget {
    Q_OBJECT

public:
    using ArtworkSource = DefaultCompanionLauncher::ArtworkSource;
    static constexpr int artworkSize = 88;

    // No source: the launcher's cached artwork.
    CompanionAppearancePreview(CompanionPreferences& preferences, KORVELCompanionCharacter character, QSize frame,
                               ArtworkSource source = nullptr, QWidget* parent = nullptr);
    ~CompanionAppearancePreview() override;

    KORVELCompanionCharacter character() const { return character_; }
    // Whether a picture (not the symbol) is drawn.
    bool hasArtwork() const;
    // Caches none: the process-wide ones. `reduceMotion` none: motion is not reduced.
    void setSpriteClock(Executor* clock, std::function<bool()> reduceMotion = {}, CompanionMotionCache* motionCache = nullptr,
                        NYLAMouthFrameCache* mouthFrames = nullptr);
    // The live sprite, or null.
    OskaSpriteView* sprite() const { return sprite_; }

    QSize sizeHint() const override { return frame_; }
    QSize minimumSizeHint() const override { return frame_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CompanionPreferences& preferences_;
    KORVELCompanionCharacter character_;
    QSize frame_;
    ArtworkSource source_;
    void syncSprite();

    ChangeNotifier::Subscription changes_;
    std::function<bool()> reduceMotion_;
    OskaSpriteView* sprite_ = nullptr;
};

}  // namespace korvel
