/*
 * Adapts QMediaPlayer to the player interface, with sound and picture going to outputs owned here.
 * The video widget is also a child of the given parent, so either side may delete it first; the
 * QPointer then reads null.
 */
#include "Views/Announcements/Shared/QtAnnouncementVideoPlayer.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>
#include <QVideoWidget>

#include <cstdlib>

namespace korvel {

QtAnnouncementVideoPlayer::QtAnnouncementVideoPlayer(const QString& filePath, QWidget* parent)
    : player_(std::make_unique<QMediaPlayer>()), audio_(std::make_unique<QAudioOutput>()), video_(new QVideoWidget(parent)) {
    player_->setAudioOutput(audio_.get());
    player_->setVideoOutput(video_.data());
    // The player is also the context object, so the connection ends with it. The check matters
    // because calling an empty std::function throws.
    QObject::connect(player_.get(), &QMediaPlayer::mediaStatusChanged, player_.get(), [this](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::EndOfMedia && endOfMedia_) endOfMedia_();
    });
    player_->setSource(QUrl::fromLocalFile(filePath));
}

QtAnnouncementVideoPlayer::~QtAnnouncementVideoPlayer() {
    // The player is stopped, detached and destroyed before its widget and audio output go, so it
    // never refers to a deleted one. Deleting a null video_ does nothing.
    player_->stop();
    player_->setVideoOutput(static_cast<QObject*>(nullptr));
    player_.reset();
    delete video_.data();
}

AnnouncementVideoPlayerFactory QtAnnouncementVideoPlayer::factory() {
    return [](const QString& filePath, QWidget* parent) -> std::unique_ptr<AnnouncementVideoPlayer> {
        return std::make_unique<QtAnnouncementVideoPlayer>(filePath, parent);
    };
}

QWidget* QtAnnouncementVideoPlayer::videoWidget() { return video_.data(); }
void QtAnnouncementVideoPlayer::setMuted(bool muted) { audio_->setMuted(muted); }
bool QtAnnouncementVideoPlayer::isMuted() const { return audio_->isMuted(); }
void QtAnnouncementVideoPlayer::setEndOfMediaAction(std::function<void()> action) { endOfMedia_ = std::move(action); }
void QtAnnouncementVideoPlayer::play() { player_->play(); }
void QtAnnouncementVideoPlayer::pause() { player_->pause(); }

void preferFFmpegMediaBackend() {
    // A variable that is set but empty also counts as a choice and is kept.
    if (std::getenv("QT_MEDIA_BACKEND") == nullptr) ::setenv("QT_MEDIA_BACKEND", "ffmpeg", 0);
}

}  // namespace korvel
