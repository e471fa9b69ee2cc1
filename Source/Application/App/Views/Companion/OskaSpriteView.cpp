/*
 * Wraps the sprite player in a plain widget that passes inputs on and stretches the player over
 * its whole area.
 */
#include "Views/Companion/OskaSpriteView.h"

#include <QResizeEvent>

#include <cmath>

namespace korvel {

OskaSpriteView::OskaSpriteView(Executor& clock, CompanionMotionCache* motionCache, OskaNativeSpriteView::AtlasSource atlases,
                               NYLAMouthFrameCache* frames, QWidget* parent)
    : QWidget(parent), player_(new OskaNativeSpriteView(clock, motionCache, std::move(atlases), frames, this)) {
    setFocusPolicy(Qt::NoFocus);
}

void OskaSpriteView::setInputs(const CompanionSpritePresentation& inputs, bool reduceMotion) {
    inputs_ = inputs;
    player_->setInputs(inputs, reduceMotion);
    // The size hint depends on the stored inputs, so the layout must ask for it again.
    updateGeometry();
}

QSize OskaSpriteView::sizeHint() const {
    const double width = inputs_.size;
    // A size of 96 gives 96 by 104.
    return QSize(static_cast<int>(std::lround(width)), static_cast<int>(std::lround(width * 208.0 / 192.0)));
}

void OskaSpriteView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    player_->setGeometry(rect());
}

}  // namespace korvel
