/*
 * Paints the button and, when the sidebar companion is on and a sprite clock is set, lays a live
 * sprite over it as a child widget. Setters, preference notifications and the show event first
 * update the stored values or state_, then call refresh(), which brings the child in line through
 * syncSprite() and schedules a repaint. That order matters, because the presentation handed to the
 * sprite is built from state_ and the stored values. The painted picture and the sprite are moved
 * by the same ink offset, so the figure sits at the same height in both.
 */
#include "Views/Workspace/DefaultCompanionLauncher.h"

#include "Views/Companion/OskaSpriteView.h"

#include <QApplication>
#include <QPainter>
#include <QSysInfo>

#include <algorithm>
#include <cmath>

#include "Companion/CompanionPreferences.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Workspace/CompanionLauncherArtworkCache.h"

namespace korvel {

namespace {

constexpr int largestMeasuredSide = 512;
// Alpha 8 of 255 is the faintest value that counts as ink, so nearly transparent fringe pixels do
// not stretch the measured figure.
constexpr int inkAlphaThreshold = 7;

// The byte of each 4-byte pixel that holds alpha; none for formats that are not measured.
// ARGB32 keeps a pixel as one 32-bit word 0xAARRGGBB in host order; RGBA8888 keeps the bytes in
// the order R, G, B, A on every host.
std::optional<int> alphaByteOffset(QImage::Format format) {
    switch (format) {
        case QImage::Format_ARGB32:
        // On a little-endian host the word 0xAARRGGBB lies in memory as BB, GG, RR, AA, which puts
        // alpha in byte 3.
        case QImage::Format_ARGB32_Premultiplied: return QSysInfo::ByteOrder == QSysInfo::LittleEndian ? 3 : 0;
        case QImage::Format_RGBA8888:
        case QImage::Format_RGBA8888_Premultiplied: return 3;
        default: return std::nullopt;
    }
}

}  // namespace

// The two shown values start from the current preferences, so a later notification reacts to real
// differences. Reduce motion is read directly here, without telling state_, which has nothing to
// clear yet.
DefaultCompanionLauncher::DefaultCompanionLauncher(CompanionPreferences& preferences, std::function<void()> action,
                                                   CompanionAnimation animation, double artworkSize, QWidget* parent)
    : QAbstractButton(parent),
      preferences_(preferences),
      animation_(animation),
      artworkSize_(artworkSize),
      artworkSource_(&DefaultCompanionLauncher::cachedArtwork),
      reduceMotionSource_([] { return !QApplication::isEffectEnabled(Qt::UI_General); }),
      shownSidebarCompanion_(preferences.showsSidebarCompanion()),
      shownCharacter_(preferences.defaultCharacter()) {
    setObjectName("open-default-companion");
    setAccessibleDescription("Open your default companion");
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    reduceMotion_ = reduceMotionSource_();
    updateTexts();
    preferencesSubscription_ = preferences_.changes().observe([this] { preferencesChanged(); });
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
}

void DefaultCompanionLauncher::setAnimation(CompanionAnimation animation) {
    if (animation == animation_) return;
    animation_ = animation;
    refresh();
}

void DefaultCompanionLauncher::setArtworkSize(double artworkSize) {
    if (artworkSize == artworkSize_) return;
    artworkSize_ = artworkSize;
    // The size policy is Fixed and the size hint follows artworkSize_, so without this call a
    // layout would keep the old side.
    updateGeometry();
    refresh();
}

void DefaultCompanionLauncher::setArtworkSource(ArtworkSource source) {
    artworkSource_ = std::move(source);
    refresh();
}

void DefaultCompanionLauncher::setReduceMotionSource(ReduceMotionSource source) {
    reduceMotionSource_ = std::move(source);
    reduceMotionSettingChanged();
}

void DefaultCompanionLauncher::reduceMotionSettingChanged() {
    // An empty source counts as motion allowed.
    const bool reduce = reduceMotionSource_ ? reduceMotionSource_() : false;
    if (reduce == reduceMotion_) return;
    reduceMotion_ = reduce;
    state_.reduceMotionChanged(reduce);
    refresh();
}

void DefaultCompanionLauncher::preferencesChanged() {
    // The notification does not say what changed, so the values are compared with those last
    // shown. If both differ, state_ gets both calls and the character's wave, if there is one,
    // replaces the first. A new dress colour or outfit matches neither test and reaches the
    // picture through the refresh alone.
    const bool shows = preferences_.showsSidebarCompanion();
    const KORVELCompanionCharacter character = preferences_.defaultCharacter();
    if (shows != shownSidebarCompanion_) {
        shownSidebarCompanion_ = shows;
        state_.showsSidebarCompanionChanged(shows, reduceMotion_);
    }
    if (character != shownCharacter_) {
        shownCharacter_ = character;
        state_.defaultCharacterChanged(shows, reduceMotion_);
    }
    // Reads shownCharacter_, so it has to come after the assignment above.
    updateTexts();
    refresh();
}

void DefaultCompanionLauncher::updateTexts() {
    const QString title = QStringLiteral("Open ") + QString::fromStdString(DefaultCompanionLauncherState::displayName(shownCharacter_));
    setToolTip(title);
    setAccessibleName(title);
}

std::optional<DefaultCompanionLauncher::SidebarArtwork> DefaultCompanionLauncher::currentArtwork() const {
    if (!artworkSource_) return std::nullopt;
    const KORVELCompanionCharacter character = preferences_.defaultCharacter();
    return artworkSource_(character, preferences_.dressColour(character), preferences_.tarinOutfit(character));
}

DefaultCompanionLauncher::Artwork DefaultCompanionLauncher::artwork() const {
    // Sprite is the answer even without a clock; paintEvent() then falls back to the still
    // picture, or to the symbol if there is none.
    if (preferences_.showsSidebarCompanion()) return Artwork::sprite;
    const auto still = currentArtwork();
    return still && !still->image.isNull() ? Artwork::still : Artwork::symbol;
}

CompanionSpritePresentation DefaultCompanionLauncher::spritePresentation() const {
    return state_.spritePresentation(preferences_, animation_, artworkSize_, reduceMotion_);
}

QSize DefaultCompanionLauncher::sizeHint() const {
    // Rounded up so that a fractional size is not cut: 40.5 gives 41 + 2 * 4 = 49.
    const int side = static_cast<int>(std::ceil(artworkSize_)) + 2 * margin;
    return {side, side};
}

void DefaultCompanionLauncher::showEvent(QShowEvent* event) {
    QAbstractButton::showEvent(event);
    // The wave must be in state_ before the refresh, which passes it on to the sprite.
    state_.appeared(preferences_.showsSidebarCompanion(), reduceMotion_);
    refresh();
}

void DefaultCompanionLauncher::hideEvent(QHideEvent* event) {
    state_.disappeared();
    QAbstractButton::hideEvent(event);
}

void DefaultCompanionLauncher::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF outer(QPointF(0, 0), QSizeF(size()));
    // In a 48-point button with artwork size 40 the centre is at 24, so the square runs from 4 to
    // 44 both ways.
    const QRectF square(outer.center() - QPointF(artworkSize_ / 2, artworkSize_ / 2), QSizeF(artworkSize_, artworkSize_));
    if (isDown() || hasFocus()) {
        QColor shade = palette().color(QPalette::Highlight);
        shade.setAlpha(hasFocus() ? 60 : 90);
        painter.setPen(Qt::NoPen);
        painter.setBrush(shade);
        painter.drawRoundedRect(outer.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }

    const Artwork kind = artwork();
    // The child widget paints the figure itself; going on would draw a second one beneath it.
    if (kind == Artwork::sprite && sprite_ != nullptr) return;
    const auto still = currentArtwork();
    if (kind != Artwork::symbol && still && !still->image.isNull()) {
        // The live sprite is drawn at its own size, the still picture fills the square; both
        // scaled to fit and moved by the figure's ink offset.
        const double side = kind == Artwork::sprite ? spritePresentation().size : artworkSize_;
        QSizeF fitted = QSizeF(still->image.size()).scaled(QSizeF(side, side), Qt::KeepAspectRatio);
        QRectF target(square.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
        // Scaled by artworkSize_ even when the picture has the sprite's smaller side, as
        // syncSprite() does. A ratio of 0.05 at size 40 moves the picture down by 2.
        target.translate(0, artworkSize_ * still->verticalInkOffsetRatio);
        painter.drawImage(target, still->image);
        return;
    }
    const QIcon symbol = SymbolIcon::icon("person.crop.circle", palette().color(QPalette::WindowText));
    symbol.paint(&painter, square.toRect());
}

void DefaultCompanionLauncher::setSpriteClock(Executor* clock, CompanionMotionCache* motionCache, NYLAMouthFrameCache* mouthFrames) {
    spriteClock_ = clock;
    spriteMotionCache_ = motionCache;
    spriteMouthFrames_ = mouthFrames;
    // A sprite receives its clock and caches on construction, so the old one has to go; the
    // refresh builds another if the clock is not null.
    delete sprite_;
    sprite_ = nullptr;
    refresh();
}

void DefaultCompanionLauncher::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    // The sprite is placed by hand from the button's size, not by a layout, so a resize has to
    // place it again.
    syncSprite();
}

OskaSpriteView* DefaultCompanionLauncher::sprite() const { return sprite_; }

void DefaultCompanionLauncher::refresh() {
    syncSprite();
    update();
}

// Creates, updates or removes the sprite to match the current state. It can be called repeatedly:
// an existing sprite is kept and given new inputs.
void DefaultCompanionLauncher::syncSprite() {
    const bool live = spriteClock_ != nullptr && artwork() == Artwork::sprite;
    if (!live) {
        delete sprite_;
        sprite_ = nullptr;
        return;
    }
    if (sprite_ == nullptr) {
        sprite_ = new OskaSpriteView(*spriteClock_, spriteMotionCache_, {}, spriteMouthFrames_, this);
        // Clicks on the figure pass through to the button, and the button stays the one stop for
        // the keyboard focus.
        sprite_->setAttribute(Qt::WA_TransparentForMouseEvents);
        sprite_->setFocusPolicy(Qt::NoFocus);
    }
    const CompanionSpritePresentation presentation = spritePresentation();
    sprite_->setInputs(presentation, reduceMotion_);
    const QSize hint = sprite_->sizeHint();
    const auto still = currentArtwork();
    const double offset = still ? artworkSize_ * still->verticalInkOffsetRatio : 0;
    const QPointF centre = QRectF(QPointF(0, 0), QSizeF(size())).center();
    // With the centre at (24, 24), a hint of 40 by 40 and an offset of 2, the top left corner
    // lands at (4, 6): centred, then moved down.
    sprite_->setGeometry(QRectF(centre - QPointF(hint.width() / 2.0, hint.height() / 2.0 - offset), QSizeF(hint)).toRect());
    // Qt keeps a child hidden when it is created under a parent already on screen, until it is
    // shown explicitly.
    sprite_->setVisible(true);
}

std::optional<DefaultCompanionLauncher::SidebarArtwork> DefaultCompanionLauncher::cachedArtwork(KORVELCompanionCharacter character,
                                                                                                CompanionDressColour dressColour,
                                                                                                CompanionTarinOutfit tarinOutfit) {
    return CompanionLauncherArtworkCache::shared().artwork(character, dressColour, tarinOutfit);
}

// Scans down from the top and up from the bottom for the first row with ink. In a 100 by 100 image
// with ink in rows 10 to 69, top is 10 and bottom 70, which gives (50 - 40) / 100 = 0.1.
double DefaultCompanionLauncher::verticalInkOffsetRatio(const QImage& image) {
    const int width = image.width();
    const int height = image.height();
    if (image.isNull() || width < 1 || height < 1 || width > largestMeasuredSide || height > largestMeasuredSide) return 0;
    const auto alpha = alphaByteOffset(image.format());
    if (!alpha || image.depth() != 32) return 0;
    const qsizetype stride = image.bytesPerLine();
    if (stride < 4 * static_cast<qsizetype>(width)) return 0;
    // The last row needs its pixels but not the padding after them, so it counts with 4 * width
    // bytes instead of a full stride.
    if (image.sizeInBytes() < (height - 1) * stride + 4 * static_cast<qsizetype>(width)) return 0;

    const uchar* bits = image.constBits();
    const auto rowHasInk = [&](int row) {
        const uchar* pixel = bits + row * stride + *alpha;
        for (int x = 0; x < width; ++x, pixel += 4) {
            if (*pixel > inkAlphaThreshold) return true;
        }
        return false;
    };
    int top = 0;
    while (top < height && !rowHasInk(top)) ++top;
    // The upward scan below has no lower bound of its own; it ends because this return guarantees
    // a row with ink.
    if (top == height) return 0;
    int bottom = height;
    while (!rowHasInk(bottom - 1)) --bottom;
    // Divided by the longer side, because that is the side which fills the square when the picture
    // is scaled to fit.
    return (height / 2.0 - (top + bottom) / 2.0) / std::max(width, height);
}

}  // namespace korvel
