#pragma once

#include <QString>
#include <QWidget>

#include <memory>

#include "Views/Announcements/Shared/AnnouncementPalette.h"
#include "Views/Announcements/Shared/AnnouncementVideoPlayer.h"

class QLabel;
class QPushButton;

namespace korvel {

class AnnouncementMediaFrame;

// A downloaded video played inline, muted, on a black rounded frame 260 high. Nothing plays until
// the user presses "Play video (muted)": the press makes a player, mutes it, makes it pause at the
// end of the clip (it plays once) and starts it. When the view is hidden (not by the window
// manager minimising its window) it pauses and releases the player and shows the button again.
// One view per file: a different file takes a new view. Main thread only.
class AnnouncementVideoView final : public QWidget {
    Q_OBJECT

public:
    AnnouncementVideoView(QString filePath, AnnouncementPalette palette, AnnouncementVideoPlayerFactory makePlayer = {},
                          QWidget* parent = nullptr);
    ~AnnouncementVideoView() override;

    const QString& filePath() const { return filePath_; }
    void setAnnouncementPalette(const AnnouncementPalette& palette);
    // The current player; none before the press and after the view was hidden.
    AnnouncementVideoPlayer* player() const { return player_.get(); }
    QPushButton* playButton() const { return playButton_; }
    // Gives the view a new parent without releasing the player.
    void moveTo(QWidget* parent);
    // Presses the play button's action (also Space or Return on the button).
    void startPlayback();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void build();
    void releasePlayer();

    QString filePath_;
    AnnouncementPalette palette_;
    AnnouncementVideoPlayerFactory makePlayer_;
    AnnouncementMediaFrame* frame_ = nullptr;
    QPushButton* playButton_ = nullptr;
    std::unique_ptr<AnnouncementVideoPlayer> player_;
    QLabel* caption_ = nullptr;
    bool moving_ = false;
};

}  // namespace korvel
