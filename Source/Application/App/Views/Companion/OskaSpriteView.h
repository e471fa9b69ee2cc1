#pragma once

#include <QSize>
#include <QWidget>

#include "Companion/CompanionSpritePresentation.h"
#include "Views/Companion/OskaNativeSpriteView.h"

namespace korvel {

// The companion sprite as a widget of the given inputs: it hands every new set of inputs to its
// sprite player, and is as wide as `size` and 208 / 192 of that tall. Destroying it stops the
// player and settles its speaking figure. Main thread only.
class OskaSpriteView final : public QWidget {
public:
    explicit OskaSpriteView(Executor& clock, CompanionMotionCache* motionCache = nullptr,
                            OskaNativeSpriteView::AtlasSource atlases = {}, NYLAMouthFrameCache* frames = nullptr,
                            QWidget* parent = nullptr);

    void setInputs(const CompanionSpritePresentation& inputs, bool reduceMotion = false);
    const CompanionSpritePresentation& inputs() const { return inputs_; }
    OskaNativeSpriteView& player() { return *player_; }

    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    CompanionSpritePresentation inputs_;
    OskaNativeSpriteView* player_;
};

}  // namespace korvel
