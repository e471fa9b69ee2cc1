#pragma once

#include <QWidget>

#include <array>
#include <memory>

#include "Companion/CompanionVoiceInputSettingsModel.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;

namespace korvel {

class CompanionPreferences;
class CompanionVoiceInput;
class ObservationBridge;
class StyledLabel;

// The speech-language and voice chat section of one character's companion settings: the
// "Speech language" picker, the toggles "Speak replies to voice messages" and "Show voice chat
// transcript", four help texts and a status line, stacked 10 points apart on the leading edge.
// Each control writes the companion preferences at once and shows what they hold; while it is
// on screen the section loads the recognition languages into the voice input (a load still
// waiting when it goes ends unheard). It follows the preferences and the voice input on the next
// turn of the event loop after they change. Main thread only; the preferences must outlive it.
class CompanionVoiceInputSettingsView final : public QWidget {
    Q_OBJECT

public:
    CompanionVoiceInputSettingsView(CompanionPreferences& preferences, KORVELCompanionCharacter character,
                                    std::shared_ptr<CompanionVoiceInput> input, QWidget* parent = nullptr);
    ~CompanionVoiceInputSettingsView() override;

    CompanionVoiceInputSettingsModel& model() { return *model_; }
    QComboBox* languagePicker() const { return picker_; }
    QLabel* languageLabel() const { return pickerLabel_; }
    QCheckBox* speakVoiceRepliesToggle() const { return speakReplies_; }
    QCheckBox* showVoiceChatTranscriptToggle() const { return showTranscript_; }
    StyledLabel* helpText(int index) const { return help_.at(static_cast<std::size_t>(index)); }
    // The status line: the progress indicator with its label while loading, the unavailable text.
    QWidget* checkingRow() const { return checkingRow_; }
    StyledLabel* unavailableLabel() const { return unavailable_; }

    // Shows everything as it is now.
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    std::shared_ptr<CompanionVoiceInputSettingsModel> model_;
    ObservationBridge* modelBridge_;
    ObservationBridge* inputBridge_;
    QLabel* pickerLabel_;
    QComboBox* picker_;
    QCheckBox* speakReplies_;
    QCheckBox* showTranscript_;
    std::array<StyledLabel*, 4> help_{};
    QWidget* checkingRow_;
    QProgressBar* checkingIndicator_;
    StyledLabel* checkingText_;
    StyledLabel* unavailable_;
};

}  // namespace korvel
