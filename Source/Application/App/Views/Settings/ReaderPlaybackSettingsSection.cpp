/*
 * Puts the three sliders, the test and reset buttons and the progress row on one card and connects
 * them to the page model. Input leaves through the connections, slider values to the Reader's
 * setters and button clicks to the model, and nothing is redrawn there. `refresh` is the way back:
 * it reads the Reader and the model afresh, and the owner must call it after a change for the card
 * to show it.
 */
#include "Views/Settings/ReaderPlaybackSettingsSection.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Application/Settings/ReaderPageModel.h"
#include "Reader/ReaderService.h"
#include "Views/Settings/ReaderPlaybackSlider.h"
#include "Views/Settings/SettingsPageParts.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

// The child widgets start without a parent and get one when their layouts take them in, so each
// must be added below. `model` is kept by reference and must outlive the section.
ReaderPlaybackSettingsSection::ReaderPlaybackSettingsSection(ReaderPageModel& model, QWidget* parent)
    : QWidget(parent),
      model_(model),
      rate_(new ReaderPlaybackSlider(tr("Rate"), ReaderService::minimumRate, ReaderService::maximumRate, "reader-rate-slider")),
      pitch_(new ReaderPlaybackSlider(tr("Pitch"), ReaderService::minimumPitch, ReaderService::maximumPitch, "reader-pitch-slider")),
      volume_(new ReaderPlaybackSlider(tr("Volume"), ReaderService::minimumVolume, ReaderService::maximumVolume, "reader-volume-slider")),
      test_(new QPushButton(tr("Test Voice"))),
      stop_(new QPushButton(tr("Stop Test"))),
      reset_(new QPushButton(tr("Reset Reader"))),
      progressRow_(new QWidget),
      progress_(new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary)) {
    setObjectName("reader-playback-settings");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new SettingsSectionCard(tr("Playback"), this);
    outer->addWidget(card);
    for (ReaderPlaybackSlider* slider : {rate_, pitch_, volume_}) card->items()->addWidget(slider);

    auto* buttons = new QHBoxLayout;
    test_->setObjectName("reader-test-voice");
    SymbolIcon::assign(*test_, "speaker.wave.2");
    stop_->setObjectName("reader-stop-test");
    SymbolIcon::assign(*stop_, "stop.fill");
    reset_->setObjectName("reader-reset");
    // With `autoDefault` on, Return and Enter press the focused button too; outside a dialog Qt
    // leaves it off.
    for (QPushButton* button : {test_, stop_, reset_}) button->setAutoDefault(true);
    buttons->addWidget(test_);
    buttons->addWidget(stop_);
    buttons->addStretch(1);
    buttons->addWidget(reset_);
    card->items()->addLayout(buttons);

    auto* progress = new QHBoxLayout(progressRow_);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(6);
    auto* icon = new QLabel(progressRow_);
    SymbolIcon::assign(*icon, "speaker.wave.2.fill", 12);
    progress_->setObjectName("reader-test-progress");
    progress->addWidget(icon);
    progress->addWidget(progress_, 1);
    card->items()->addWidget(progressRow_);

    // `moved` does not fire when `refresh` calls `showValue`, so these setters are not reached by
    // a mere redraw.
    connect(rate_, &ReaderPlaybackSlider::moved, this, [this](float value) { model_.reader().setRate(value); });
    connect(pitch_, &ReaderPlaybackSlider::moved, this, [this](float value) { model_.reader().setPitch(value); });
    connect(volume_, &ReaderPlaybackSlider::moved, this, [this](float value) { model_.reader().setVolume(value); });
    connect(test_, &QPushButton::clicked, this, [this] { model_.testVoice(); });
    connect(stop_, &QPushButton::clicked, this, [this] { model_.stopTest(); });
    connect(reset_, &QPushButton::clicked, this, [this] { model_.resetReader(); });
    refresh();
}

// Defined here and not in the header, where StyledLabel is only declared and its pointer could not
// be converted to a QLabel pointer.
QLabel* ReaderPlaybackSettingsSection::progressLabel() const { return progress_; }

// Reads everything anew and keeps no copy, so it can be called at any time and as often as wanted.
// The buttons follow the model's own answers on whether a test can start or stop.
void ReaderPlaybackSettingsSection::refresh() {
    ReaderService& reader = model_.reader();
    rate_->showValue(reader.rate());
    pitch_->showValue(reader.pitch());
    volume_->showValue(reader.volume());
    test_->setEnabled(model_.canTestVoice());
    stop_->setEnabled(model_.canStopTest());
    const std::optional<std::string> label = model_.testProgressLabel();
    // Without a label the text is emptied as well as the row hidden, so no old progress remains
    // readable through `progressLabel`.
    progress_->setText(label ? QString::fromStdString(*label) : QString());
    progressRow_->setVisible(label.has_value());
}

}  // namespace korvel
