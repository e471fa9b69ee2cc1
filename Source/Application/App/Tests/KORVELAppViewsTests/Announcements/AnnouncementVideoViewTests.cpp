/*
 * Checks that the video view creates its player only when playback starts, mutes it, and lets it
 * go when hidden. The first test gives the view a factory of fake players that note every request
 * in a PlayerLog, which the test can still read once the player is destroyed. The second runs the
 * Qt player on a clip encoded on the spot, and skips itself where the plugin, the chosen backend
 * or the encoder does not allow that.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLibraryInfo>
#include <QMediaPlayer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "KORVELMediaFixtures/MediaFixtures.h"
#include "Support/Artifacts.h"
#include "Views/Announcements/Shared/AnnouncementVideoView.h"
#include "Views/Announcements/Shared/QtAnnouncementVideoPlayer.h"

using namespace korvel;

namespace {

// What a player was asked to do, kept after the player is gone.
struct PlayerLog {
    int made = 0;
    int released = 0;
    bool muted = false;
    bool playing = false;
    int pauses = 0;
    std::function<void()> endOfMedia;
};

// Holds no state beyond its widget; everything else goes to the log, which must outlive the
// player.
class FakePlayer final : public AnnouncementVideoPlayer {
public:
    FakePlayer(PlayerLog& log, QWidget* parent) : log_(log), widget_(new QWidget(parent)) { ++log_.made; }
    ~FakePlayer() override {
        ++log_.released;
        log_.endOfMedia = nullptr;
        // The widget also has a Qt parent that would delete it, so the player must be destroyed
        // before that parent.
        delete widget_;
    }

    QWidget* videoWidget() override { return widget_; }
    void setMuted(bool muted) override { log_.muted = muted; }
    bool isMuted() const override { return log_.muted; }
    void setEndOfMediaAction(std::function<void()> action) override { log_.endOfMedia = std::move(action); }
    void play() override { log_.playing = true; }
    void pause() override {
        log_.playing = false;
        ++log_.pauses;
    }

private:
    PlayerLog& log_;
    QWidget* widget_;
};

// Ignores the path, so no file is needed. The log is captured by reference and shared by every
// player the factory makes.
AnnouncementVideoPlayerFactory fakes(PlayerLog& log) {
    return [&log](const QString&, QWidget* parent) -> std::unique_ptr<AnnouncementVideoPlayer> { return std::make_unique<FakePlayer>(log, parent); };
}

// Skips labels without text, such as the icon's, and returns null if none has any.
QLabel* captionOf(QPushButton& button) {
    for (QLabel* label : button.findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) return label;
    }
    return nullptr;
}

}  // namespace

TEST(AnnouncementVideoView, PlaysMutedOnlyAfterThePressAndReleasesThePlayerWhenHidden) {
    PlayerLog log;
    QWidget host;
    // The host owns the view through Qt parenting, so there is no delete in this test.
    auto* view = new AnnouncementVideoView("/nowhere/clip.mp4", AnnouncementPalette::standard(), fakes(log), &host);
    host.resize(480, 300);
    view->resize(480, 260);
    host.show();
    EXPECT_EQ(log.made, 0);
    EXPECT_EQ(view->player(), nullptr);
    QPushButton* play = view->playButton();
    ASSERT_NE(play, nullptr);
    EXPECT_TRUE(play->isVisible());
    EXPECT_EQ(play->accessibleName(), "Play video, starts muted");
    ASSERT_NE(captionOf(*play), nullptr);
    EXPECT_EQ(captionOf(*play)->text(), "Play video (muted)");
    // White at an alpha of 204 out of 255, which is 80 percent opaque.
    EXPECT_EQ(captionOf(*play)->palette().color(captionOf(*play)->foregroundRole()), QColor(255, 255, 255, 204));
    EXPECT_EQ(view->height(), 260);

    // Uses the keyboard, which also shows that the button works without a mouse.
    QTest::keyClick(play, Qt::Key_Space);
    EXPECT_EQ(log.made, 1);
    EXPECT_TRUE(log.muted);
    EXPECT_TRUE(log.playing);
    ASSERT_NE(view->player(), nullptr);
    EXPECT_EQ(view->player()->videoWidget()->accessibleName(), "Announcement video");
    EXPECT_FALSE(play->isVisible());

    // Calling an empty std::function throws, so the test stops here if the view set no action.
    ASSERT_TRUE(log.endOfMedia);
    log.endOfMedia();
    EXPECT_FALSE(log.playing);
    EXPECT_EQ(log.pauses, 1);

    // Moving to a new card (the panel rebuilt around the same file) keeps the player.
    QWidget otherHost;
    otherHost.show();
    // A change of parent hides a QWidget, and hiding normally releases the player; the move must
    // not count as such a hide.
    view->moveTo(&otherHost);
    EXPECT_EQ(log.released, 0);
    // otherHost is destroyed before host and would take the view with it, so the view goes back
    // first. It then needs its own show() after the change of parent.
    view->moveTo(&host);
    view->show();

    // Hides the host rather than the view: the release must also follow from a hidden ancestor.
    host.hide();
    EXPECT_EQ(log.released, 1);
    EXPECT_EQ(view->player(), nullptr);
    host.show();
    EXPECT_TRUE(play->isVisible());
    // Showing the host again brings back the button but starts nothing; still only one player was
    // ever made.
    EXPECT_EQ(log.made, 1);
}

TEST(AnnouncementVideoView, TheDesktopPlayerPlaysAnH264ClipToItsEnd) {
    const QString plugin = QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/multimedia/libffmpegmediaplugin.so");
    if (!QFileInfo::exists(plugin)) GTEST_SKIP() << "Qt's FFmpeg media backend is not installed";
    if (qEnvironmentVariable("QT_MEDIA_BACKEND") != QLatin1String("ffmpeg")) GTEST_SKIP() << "another media backend was chosen";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::filesystem::path clip = std::filesystem::path(folder.path().toStdString()) / "clip.mp4";
    media::test::VideoSpec picture;
    picture.encoder = "libx264";
    picture.frameCount = 6;
    picture.framesPerSecond = 6;
    picture.keyFrameInterval = 6;
    try {
        media::test::writeVideo(clip, picture);
    } catch (const std::exception& error) {
        GTEST_SKIP() << "no H.264 encoder: " << error.what();
    }

    bool ended = false;
    QtAnnouncementVideoPlayer* made = nullptr;
    AnnouncementVideoPlayerFactory factory = [&](const QString& path, QWidget* parent) -> std::unique_ptr<AnnouncementVideoPlayer> {
        auto player = std::make_unique<QtAnnouncementVideoPlayer>(path, parent);
        // A plain pointer to a player the view owns, so it is valid only until the view is hidden.
        made = player.get();
        // Connected before the view receives the player, so the end of a short clip cannot be
        // missed.
        QObject::connect(&player->mediaPlayer(), &QMediaPlayer::mediaStatusChanged, [&ended](QMediaPlayer::MediaStatus status) {
            if (status == QMediaPlayer::EndOfMedia) ended = true;
        });
        return player;
    };
    AnnouncementVideoView view(QString::fromStdString(clip.string()), AnnouncementPalette::standard(), factory);
    view.resize(480, 260);
    view.show();
    view.startPlayback();
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->isMuted());
    EXPECT_EQ(made->mediaPlayer().error(), QMediaPlayer::NoError) << made->mediaPlayer().errorString().toStdString();
    // A bound on a loaded machine, not a speed goal: the clip lasts one second.
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended || made->mediaPlayer().error() != QMediaPlayer::NoError; }, 30'000));
    EXPECT_TRUE(ended) << made->mediaPlayer().errorString().toStdString();
    EXPECT_NE(made->mediaPlayer().playbackState(), QMediaPlayer::PlayingState);
    view.hide();
    EXPECT_EQ(view.player(), nullptr);
}
