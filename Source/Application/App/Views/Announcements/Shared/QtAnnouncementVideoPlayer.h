#pragma once

#include <QPointer>

#include <memory>

#include "Views/Announcements/Shared/AnnouncementVideoPlayer.h"

class QAudioOutput;
class QMediaPlayer;
class QVideoWidget;

namespace korvel {

// The desktop's player: Qt Multimedia's `QMediaPlayer` with its own `QAudioOutput` and a
// `QVideoWidget`. Which media backend plays is the process's choice (`QT_MEDIA_BACKEND`, set to
// "ffmpeg" by the program). Main thread only.
class QtAnnouncementVideoPlayer final : public AnnouncementVideoPlayer {
public:
    QtAnnouncementVideoPlayer(const QString& filePath, QWidget* parent);
    ~QtAnnouncementVideoPlayer() override;

    static AnnouncementVideoPlayerFactory factory();

    QWidget* videoWidget() override;
    void setMuted(bool muted) override;
    bool isMuted() const override;
    void setEndOfMediaAction(std::function<void()> action) override;
    void play() override;
    void pause() override;

    QMediaPlayer& mediaPlayer() { return *player_; }

private:
    std::unique_ptr<QMediaPlayer> player_;
    std::unique_ptr<QAudioOutput> audio_;
    QPointer<QVideoWidget> video_;
    std::function<void()> endOfMedia_;
};

// Chooses Qt's FFmpeg media backend unless the environment names one: Debian's Qt 6.4 otherwise
// takes GStreamer, which fails on the first video without plugin packages. Call before the
// `QApplication` exists.
void preferFFmpegMediaBackend();

}  // namespace korvel
