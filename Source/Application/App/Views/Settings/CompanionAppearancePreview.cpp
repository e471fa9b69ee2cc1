/*
 * Shows the chosen look of one character, either as a live child sprite or as a still picture.
 * With a clock, syncSprite feeds the sprite and paintEvent draws nothing; without one, syncSprite
 * does nothing and paintEvent draws the picture. A preference change triggers both, so whichever
 * is in use follows it.
 */
#include "Views/Settings/CompanionAppearancePreview.h"

#include <QPainter>

#include "Companion/CompanionPreferences.h"
#include "Views/Companion/OskaSpriteView.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

CompanionAppearancePreview::CompanionAppearancePreview(CompanionPreferences& preferences, KORVELCompanionCharacter character, QSize frame,
                                                       ArtworkSource source, QWidget* parent)
    : QWidget(parent),
      preferences_(preferences),
      character_(character),
      frame_(frame),
      source_(source ? std::move(source) : ArtworkSource(&DefaultCompanionLauncher::cachedArtwork)) {
    setFixedSize(frame_);
    setAccessibleName(qt(displayName(character)) + " appearance preview");
    changes_ = preferences_.changes().observe([this] {
        syncSprite();
        update();
    });
}

// Ends the subscription first. changes_ is declared before reduceMotion_ and would be destroyed
// after it, while its callback still reads that function through syncSprite.
CompanionAppearancePreview::~CompanionAppearancePreview() { changes_.reset(); }

bool CompanionAppearancePreview::hasArtwork() const {
    return source_(character_, preferences_.dressColour(character_), preferences_.tarinOutfit(character_)).has_value();
}

void CompanionAppearancePreview::setSpriteClock(Executor* clock, std::function<bool()> reduceMotion, CompanionMotionCache* motionCache,
                                                NYLAMouthFrameCache* mouthFrames) {
    // A sprite takes its clock and caches at construction, so each call replaces it. A null clock
    // leaves none and brings back the still picture.
    delete sprite_;
    sprite_ = nullptr;
    reduceMotion_ = std::move(reduceMotion);
    if (clock != nullptr) {
        sprite_ = new OskaSpriteView(*clock, motionCache, {}, mouthFrames, this);
        sprite_->setFocusPolicy(Qt::NoFocus);
    }
    syncSprite();
    update();
}

void CompanionAppearancePreview::syncSprite() {
    if (sprite_ == nullptr) return;
    CompanionSpritePresentation inputs;
    inputs.character = character_;
    inputs.dressColour = preferences_.dressColour(character_);
    inputs.tarinOutfit = preferences_.tarinOutfit(character_);
    inputs.size = artworkSize;
    inputs.isAnimating = true;
    inputs.lookSectorCount = 16;
    sprite_->setInputs(inputs, reduceMotion_ && reduceMotion_());
    // Centres the sprite at its own hint, read after the inputs are set: a hint of 88 by 88 in a
    // 92 by 100 frame lands at (2, 6).
    const QSize hint = sprite_->sizeHint();
    sprite_->setGeometry((width() - hint.width()) / 2, (height() - hint.height()) / 2, hint.width(), hint.height());
}

void CompanionAppearancePreview::paintEvent(QPaintEvent*) {
    if (sprite_ != nullptr) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRect target((width() - artworkSize) / 2, (height() - artworkSize) / 2, artworkSize, artworkSize);
    const auto artwork = source_(character_, preferences_.dressColour(character_), preferences_.tarinOutfit(character_));
    if (artwork && !artwork->image.isNull()) {
        // The offset is a share of the drawn size, cut to whole units: a ratio of 0.05 gives 4.4
        // and moves the picture down by 4. A negative ratio moves it up.
        const QRect moved = target.translated(0, static_cast<int>(artwork->verticalInkOffsetRatio * artworkSize));
        painter.drawImage(moved, artwork->image);
        return;
    }
    // The symbol stands in for a missing or null picture. It is inset by 12 on each side, which
    // leaves 64 of the 88, and takes the widget's text colour.
    const QIcon symbol = SymbolIcon::icon("person.crop.circle", palette().color(QPalette::WindowText));
    symbol.paint(&painter, target.adjusted(12, 12, -12, -12));
}

}  // namespace korvel
