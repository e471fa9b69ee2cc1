#pragma once

#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace korvel {

// The little the inline video view asks of a player: a widget that shows the picture, muting,
// an action at the end of the clip, play and pause. Main thread only.
class AnnouncementVideoPlayer {
public:
    virtual ~AnnouncementVideoPlayer() = default;

    virtual QWidget* videoWidget() = 0;
    virtual void setMuted(bool muted) = 0;
    virtual bool isMuted() const = 0;
    // Called once each time playback reaches the end of the clip.
    virtual void setEndOfMediaAction(std::function<void()> action) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
};

// Makes a player for a video file whose widget is a child of `parent`.
using AnnouncementVideoPlayerFactory = std::function<std::unique_ptr<AnnouncementVideoPlayer>(const QString& filePath, QWidget* parent)>;

}  // namespace korvel
