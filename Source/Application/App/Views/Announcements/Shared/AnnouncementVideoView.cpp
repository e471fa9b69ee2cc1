/*
 * Shows a play button inside a media frame and swaps it for a live player on demand. A press runs
 * startPlayback, which gets a player from the factory, lays its widget into the same frame and
 * hides the button; releasePlayer reverses this on a hide and in the destructor. Whether player_
 * is set decides which of the two states the view is in.
 */
#include "Views/Announcements/Shared/AnnouncementVideoView.h"

#include <QHideEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Views/Announcements/Shared/AnnouncementMediaFrame.h"
#include "Views/Announcements/Shared/AnnouncementPanelParts.h"
#include "Views/Announcements/Shared/QtAnnouncementVideoPlayer.h"

namespace korvel {

// An empty factory is replaced by the Qt Multimedia one, so makePlayer_ can be called without a
// check.
AnnouncementVideoView::AnnouncementVideoView(QString filePath, AnnouncementPalette palette, AnnouncementVideoPlayerFactory makePlayer,
                                             QWidget* parent)
    : QWidget(parent), filePath_(std::move(filePath)), palette_(std::move(palette)),
      makePlayer_(makePlayer ? std::move(makePlayer) : QtAnnouncementVideoPlayer::factory()) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    build();
}

// Runs while the frame and button still exist, because QWidget deletes child widgets only after
// this body.
AnnouncementVideoView::~AnnouncementVideoView() { releasePlayer(); }

void AnnouncementVideoView::setAnnouncementPalette(const AnnouncementPalette& palette) {
    if (palette == palette_) return;
    palette_ = palette;
    // Same factor as in build(): a corner radius of 10 gives the frame 6.
    frame_->setRadius(palette_.cornerRadius * 0.6);
    if (caption_ != nullptr) caption_->setFont(palette_.font(KORVELTextStyle::caption));
}

void AnnouncementVideoView::moveTo(QWidget* parent) {
    // Changing the parent hides a visible widget, and without the flag hideEvent would release the
    // player. The view stays hidden afterwards until it is shown again.
    moving_ = true;
    setParent(parent);
    moving_ = false;
}

void AnnouncementVideoView::build() {
    frame_ = new AnnouncementMediaFrame(palette_.cornerRadius * 0.6, Qt::black, std::nullopt, 260, this);
    auto* frameLayout = new QVBoxLayout(frame_);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    playButton_ = announcementPanelParts::makeSymbolButton(
        "play.circle.fill", 44, tr("Play video (muted)"), palette_.font(KORVELTextStyle::caption), frame_);
    playButton_->setObjectName("announcement-video-play");
    playButton_->setAccessibleName(tr("Play video, starts muted"));
    // value(1) gives null when the button has fewer than two labels, hence the check in
    // setAnnouncementPalette.
    caption_ = playButton_->findChildren<QLabel*>().value(1);
    frameLayout->addWidget(playButton_, 0, Qt::AlignCenter);
    connect(playButton_, &QPushButton::clicked, this, &AnnouncementVideoView::startPlayback);
    layout()->addWidget(frame_);
}

void AnnouncementVideoView::startPlayback() {
    if (player_ != nullptr) return;
    player_ = makePlayer_(filePath_, frame_);
    if (player_ == nullptr) return;
    player_->setMuted(true);
    AnnouncementVideoPlayer* player = player_.get();
    // Pausing keeps player_ set, so startPlayback does nothing more until a hide releases it.
    player_->setEndOfMediaAction([player] { player->pause(); });
    if (QWidget* video = player_->videoWidget()) {
        video->setAccessibleName(tr("Announcement video"));
        frame_->layout()->addWidget(video);
        video->show();
    }
    // Read before hide(), which takes the focus away from the button.
    const bool hadFocus = playButton_->hasFocus();
    playButton_->hide();
    if (hadFocus) frame_->setFocus();
    player_->play();
}

void AnnouncementVideoView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Spontaneous events come from the window system, such as minimising; those leave the player
    // alone.
    if (!event->spontaneous() && !moving_) releasePlayer();
}

void AnnouncementVideoView::releasePlayer() {
    if (player_ == nullptr) return;
    player_->pause();
    player_.reset();
    if (playButton_ != nullptr) playButton_->show();
}

}  // namespace korvel
