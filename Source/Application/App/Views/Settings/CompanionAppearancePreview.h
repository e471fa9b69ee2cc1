#pragma once

#include <QWidget>

#include "Views/Workspace/DefaultCompanionLauncher.h"

namespace korvel {

class CompanionPreferences;

// A companion character's still preview in a fixed frame: its idle picture at 88 points, centred,
// in the look the preferences hold for it (the "person.crop.circle" symbol without a picture),
// with the accessible name "<name> appearance preview". It follows the preferences. Main thread
// only; the preferences must outlive it.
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

    QSize sizeHint() const override { return frame_; }
    QSize minimumSizeHint() const override { return frame_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CompanionPreferences& preferences_;
    KORVELCompanionCharacter character_;
    QSize frame_;
    ArtworkSource source_;
    ChangeNotifier::Subscription changes_;
};

}  // namespace korvel
