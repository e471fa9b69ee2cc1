#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace korvel {

class ReaderPageModel;
class ReaderPlaybackSlider;
class StyledLabel;

// The Reader page's "Playback" card ("reader-playback-settings"): the Rate, Pitch and Volume
// sliders on the Reader's settings, "Test Voice", "Stop Test", "Reset Reader" and the progress of
// the page's voice test. `refresh` shows the Reader as it is. Main thread only.
class ReaderPlaybackSettingsSection final : public QWidget {
    Q_OBJECT

public:
    explicit ReaderPlaybackSettingsSection(ReaderPageModel& model, QWidget* parent = nullptr);

    void refresh();

    ReaderPlaybackSlider* rateSlider() const { return rate_; }
    ReaderPlaybackSlider* pitchSlider() const { return pitch_; }
    ReaderPlaybackSlider* volumeSlider() const { return volume_; }
    QPushButton* testButton() const { return test_; }
    QPushButton* stopButton() const { return stop_; }
    QPushButton* resetButton() const { return reset_; }
    QWidget* progressRow() const { return progressRow_; }
    QLabel* progressLabel() const;

private:
    ReaderPageModel& model_;
    ReaderPlaybackSlider* rate_;
    ReaderPlaybackSlider* pitch_;
    ReaderPlaybackSlider* volume_;
    QPushButton* test_;
    QPushButton* stop_;
    QPushButton* reset_;
    QWidget* progressRow_;
    StyledLabel* progress_;
};

}  // namespace korvel
