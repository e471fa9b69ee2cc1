#pragma once

#include <QDialog>

#include <memory>

#include "Application/Settings/VoiceProfileEditorModel.h"
#include "Foundation/ChangeNotifier.h"
#include "Foundation/ObservationRegistrar.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace korvel {

class ReaderPlaybackSlider;
class ReaderVoicePicker;
class StyledLabel;

// The voice profile editor ("voice-profile-editor"): a window-modal dialog of 560 × 550 with the
// name, the voice, the Rate, Pitch and Volume sliders of one draft, its message line, the sample
// button, "Cancel" (Escape) and "Save" (Return). It follows the Reader and the draft; leaving it
// by any path stops its sample. The callbacks decide when it goes. Main thread only; the Reader
// must outlive it.
class VoiceProfileEditorView final : public QDialog {
    Q_OBJECT

public:
    VoiceProfileEditorView(ReaderService& reader, std::shared_ptr<VoiceProfileEditorDraft> draft, VoiceProfileEditorModel::Callbacks callbacks,
                           QWidget* parent = nullptr);
    ~VoiceProfileEditorView() override;

    VoiceProfileEditorModel& model() { return model_; }
    const std::shared_ptr<VoiceProfileEditorDraft>& draft() const { return draft_; }
    QLineEdit* nameField() const { return name_; }
    ReaderVoicePicker* voicePicker() const { return voice_; }
    QLabel* unavailableNote() const;
    ReaderPlaybackSlider* rateSlider() const { return rate_; }
    ReaderPlaybackSlider* pitchSlider() const { return pitch_; }
    ReaderPlaybackSlider* volumeSlider() const { return volume_; }
    QWidget* messageRow() const { return messageRow_; }
    QLabel* messageLabel() const;
    QPushButton* sampleButton() const { return sample_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* saveButton() const { return save_; }

    // Shows the Reader and the draft as they are now.
    void refresh();

    void accept() override;
    void reject() override;

protected:
    void hideEvent(QHideEvent* event) override;

private:
    std::shared_ptr<VoiceProfileEditorDraft> draft_;
    VoiceProfileEditorModel model_;
    ChangeNotifier::Subscription readerChanges_;
    ObservationRegistrar::Subscription draftChanges_;
    bool refreshQueued_ = false;
    QLineEdit* name_;
    ReaderVoicePicker* voice_;
    StyledLabel* note_;
    ReaderPlaybackSlider* rate_;
    ReaderPlaybackSlider* pitch_;
    ReaderPlaybackSlider* volume_;
    QWidget* messageRow_;
    StyledLabel* message_;
    QPushButton* sample_;
    QPushButton* cancel_;
    QPushButton* save_;
};

}  // namespace korvel
