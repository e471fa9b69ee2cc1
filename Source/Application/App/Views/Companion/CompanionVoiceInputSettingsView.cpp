/*
 * Builds the section's widgets once, then keeps them in step with a model that holds the state.
 * User input goes from a control to the model; changes come back through two observation bridges,
 * each of which runs refresh() over the whole section. Showing and hiding the section tells the
 * model when to start and stop its work.
 */
#include "Views/Companion/CompanionVoiceInputSettingsView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QProgressBar>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Companion/CompanionVoiceInput.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Shell/StyledLabel.h"

namespace korvel {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// Members initialise in the order the class declares them, and several depend on that:
// modelBridge_ needs model_, and checkingIndicator_ and checkingText_ need checkingRow_ as their
// parent. `input` is passed to make() without a move because inputBridge_ still reads it
// afterwards.
CompanionVoiceInputSettingsView::CompanionVoiceInputSettingsView(CompanionPreferences& preferences, KORVELCompanionCharacter character,
                                                                 std::shared_ptr<CompanionVoiceInput> input, QWidget* parent)
    : QWidget(parent),
      model_(CompanionVoiceInputSettingsModel::make(preferences, character, input)),
      modelBridge_(new ObservationBridge(model_->registrar(), {"isLoading", "preferencesRevision"}, this)),
      inputBridge_(new ObservationBridge(input->registrar(), {"availableLocaleIdentifiers"}, this)),
      pickerLabel_(new QLabel(tr(CompanionVoiceInputSettingsModel::speechLanguageTitle), this)),
      picker_(new QComboBox(this)),
      speakReplies_(new QCheckBox(tr(CompanionVoiceInputSettingsModel::speakVoiceRepliesTitle), this)),
      showTranscript_(new QCheckBox(tr(CompanionVoiceInputSettingsModel::showVoiceChatTranscriptTitle), this)),
      checkingRow_(new QWidget(this)),
      checkingIndicator_(new QProgressBar(checkingRow_)),
      checkingText_(StyledLabel::secondaryCaption(tr(CompanionVoiceInputSettingsModel::checkingText), checkingRow_)),
      unavailable_(StyledLabel::secondaryCaption(tr(CompanionVoiceInputSettingsModel::unavailableText), this)) {
    setObjectName("companion-voice-input-settings");
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);

    auto* pickerRow = new QHBoxLayout;
    pickerRow->setContentsMargins(0, 0, 0, 0);
    pickerRow->setSpacing(8);
    pickerLabel_->setTextFormat(Qt::PlainText);
    pickerLabel_->setBuddy(picker_);
    picker_->setObjectName(qt(model_->speechLanguageIdentifier()));
    picker_->setAccessibleName(pickerLabel_->text());
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    pickerRow->addWidget(pickerLabel_);
    pickerRow->addWidget(picker_);
    pickerRow->addStretch(1);
    stack->addLayout(pickerRow);

    speakReplies_->setObjectName(qt(model_->speakVoiceRepliesIdentifier()));
    showTranscript_->setObjectName(qt(model_->showVoiceChatTranscriptIdentifier()));
    stack->addWidget(speakReplies_, 0, Qt::AlignLeft);
    stack->addWidget(showTranscript_, 0, Qt::AlignLeft);

    // The size of help_ bounds the loop, so helpTexts must have at least as many entries.
    for (std::size_t index = 0; index < help_.size(); ++index) {
        help_[index] = StyledLabel::secondaryCaption(tr(CompanionVoiceInputSettingsModel::helpTexts[index]), this);
        stack->addWidget(help_[index]);
    }

    auto* checking = new QHBoxLayout(checkingRow_);
    checking->setContentsMargins(0, 0, 0, 0);
    checking->setSpacing(8);
    // Equal minimum and maximum of 0 turn the bar into a busy indicator without a percentage.
    checkingIndicator_->setRange(0, 0);
    checkingIndicator_->setTextVisible(false);
    checkingIndicator_->setFixedSize(48, 8);
    checkingIndicator_->setAccessibleName(checkingText_->text());
    checking->addWidget(checkingIndicator_, 0, Qt::AlignVCenter);
    checking->addWidget(checkingText_, 1);
    stack->addWidget(checkingRow_);
    stack->addWidget(unavailable_);
    // Room the section does not need stays below it.
    stack->addStretch(1);

    // activated comes only from the user's choice, not from setCurrentIndex(). If the model
    // refuses the identifier, refresh() puts the picker back on the selection the model holds.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        const std::string identifier = picker_->itemData(index).toString().toStdString();
        if (!model_->chooseLocaleIdentifier(identifier)) refresh();
    });
    // clicked, unlike toggled, is not emitted by setChecked(), so refresh() can update both boxes
    // without writing the values back to the model.
    connect(speakReplies_, &QCheckBox::clicked, this, [this](bool on) { model_->setSpeaksVoiceReplies(on); });
    connect(showTranscript_, &QCheckBox::clicked, this, [this](bool on) { model_->setShowsVoiceChatTranscript(on); });
    connect(modelBridge_, &ObservationBridge::changed, this, [this] { refresh(); });
    connect(inputBridge_, &ObservationBridge::changed, this, [this] { refresh(); });
    refresh();
}

CompanionVoiceInputSettingsView::~CompanionVoiceInputSettingsView() {
    // hideEvent() may already have made this call, so the model has to accept it twice in a row.
    model_->disappeared();
    // The bridges hear the model's registrar, which goes with the model before the children.
    delete modelBridge_;
    // Deleting a child removes it from its parent, so the QWidget destructor does not delete the
    // bridges a second time.
    delete inputBridge_;
}

void CompanionVoiceInputSettingsView::refresh() {
    const std::vector<CompanionVoiceInputSettingsModel::LocaleOption> options = model_->localeOptions();
    // The counts are compared first, which also keeps options[index] in range: with 3 items
    // against 4 options `same` is already false and the loop never runs.
    bool same = picker_->count() == static_cast<int>(options.size());
    for (int index = 0; same && index < picker_->count(); ++index) {
        const auto& option = options[static_cast<std::size_t>(index)];
        // The text is compared as well as the identifier, so a changed display name alone also
        // rebuilds the list.
        same = picker_->itemData(index).toString() == qt(option.identifier) && picker_->itemText(index) == qt(option.displayName);
    }
    {
        // clear(), addItem() and setCurrentIndex() can each emit currentIndexChanged; the blocker
        // hides these intermediate states from listeners until the block ends.
        const QSignalBlocker blocker(picker_);
        if (!same) {
            picker_->clear();
            for (const auto& option : options) picker_->addItem(qt(option.displayName), qt(option.identifier));
        }
        // Runs even when the list was kept, since the selection can change alone. findData() gives
        // -1 for an identifier that is not listed, which leaves the picker without a selection.
        picker_->setCurrentIndex(picker_->findData(qt(model_->selectedLocaleIdentifier())));
    }
    speakReplies_->setChecked(model_->speaksVoiceReplies());
    showTranscript_->setChecked(model_->showsVoiceChatTranscript());
    // One status drives both widgets, so at most one of them shows; any other status hides both.
    const CompanionVoiceInputSettingsModel::Status status = model_->status();
    checkingRow_->setVisible(status == CompanionVoiceInputSettingsModel::Status::checking);
    unavailable_->setVisible(status == CompanionVoiceInputSettingsModel::Status::unavailable);
}

void CompanionVoiceInputSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, such as restoring a minimised window.
    // Skipping them here matches hideEvent(), so appeared() is not repeated without a
    // disappeared() between.
    if (!event->spontaneous()) model_->appeared();
}

void CompanionVoiceInputSettingsView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Minimising the window leaves the section where it is.
    if (!event->spontaneous()) model_->disappeared();
}

}  // namespace korvel
