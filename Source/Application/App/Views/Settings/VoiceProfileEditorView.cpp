/*
 * Edits one shared draft through a form whose widgets write straight into it and are then filled
 * again from it. A user's edit sets a draft field, the draft's observer queues refresh, and
 * refresh copies the draft and the model's answers back into the widgets; changes in the reader
 * take the same way. Saving, cancelling and the sample are left to the model, while the accept and
 * reject overrides close the dialog. The subscriptions are dropped first on destruction, so
 * stopping the sample there cannot queue another refresh.
 */
#include "Views/Settings/VoiceProfileEditorView.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Application/Settings/VoiceProfileEditorDraft.h"
#include "Reader/ReaderService.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Settings/ReaderPlaybackSlider.h"
#include "Views/Settings/ReaderSettingsColours.h"
#include "Views/Settings/ReaderVoicePicker.h"
#include "Views/Shell/PostOnce.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Shell/ThemedDivider.h"

namespace korvel {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

StyledLabel* caption(const QString& text) { return new StyledLabel(text, KORVELTextStyle::subheadline, KORVELFontWeight::semibold); }

void tint(QWidget& widget, const QColor& colour) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, colour);
    widget.setPalette(palette);
}

}  // namespace

// The draft is shared: draft_ takes a copy of the pointer before the parameter is moved into
// model_, which holds because draft_ is declared first. The child widgets start without a parent
// and get one when the layouts take them.
VoiceProfileEditorView::VoiceProfileEditorView(ReaderService& reader, std::shared_ptr<VoiceProfileEditorDraft> draft,
                                               VoiceProfileEditorModel::Callbacks callbacks, QWidget* parent)
    : QDialog(parent),
      draft_(draft),
      model_(reader, std::move(draft), std::move(callbacks)),
      name_(new QLineEdit),
      voice_(new ReaderVoicePicker(tr("Voice"))),
      note_(new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary)),
      rate_(new ReaderPlaybackSlider(tr("Rate"), ReaderService::minimumRate, ReaderService::maximumRate, "voice-profile-editor-rate")),
      pitch_(new ReaderPlaybackSlider(tr("Pitch"), ReaderService::minimumPitch, ReaderService::maximumPitch, "voice-profile-editor-pitch")),
      volume_(new ReaderPlaybackSlider(tr("Volume"), ReaderService::minimumVolume, ReaderService::maximumVolume, "voice-profile-editor-volume")),
      messageRow_(new QWidget),
      message_(new StyledLabel(QString(), KORVELTextStyle::caption)),
      sample_(new QPushButton),
      cancel_(new QPushButton(tr("Cancel"))),
      save_(new QPushButton(tr("Save"))) {
    setObjectName("voice-profile-editor");
    setWindowTitle(tr("Edit Voice Profile"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(560, 550);
    const KORVELTheme theme = KORVELThemedRoot::themeFor(parent);
    // Without a valid surface colour the dialog keeps the palette it came with.
    if (theme.surface.isValid()) {
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, theme.surface);
        setPalette(palette);
        setAutoFillBackground(true);
    }

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(18);
    stack->addWidget(new StyledLabel(tr("Edit Voice Profile"), KORVELTextStyle::title2, KORVELFontWeight::semibold));

    auto* form = new QWidget;
    auto* fields = new QVBoxLayout(form);
    fields->setContentsMargins(0, 0, 3, 0);
    fields->setSpacing(18);
    auto* nameBlock = new QVBoxLayout;
    nameBlock->setSpacing(6);
    StyledLabel* nameCaption = caption(tr("Profile name"));
    nameBlock->addWidget(nameCaption);
    name_->setObjectName("voice-profile-editor-name");
    name_->setPlaceholderText(tr("Profile name"));
    name_->setAccessibleName(tr("Profile name"));
    nameCaption->setBuddy(name_);
    nameBlock->addWidget(name_);
    fields->addLayout(nameBlock);

    auto* voiceBlock = new QVBoxLayout;
    voiceBlock->setSpacing(6);
    StyledLabel* voiceCaption = caption(tr("Voice"));
    voiceBlock->addWidget(voiceCaption);
    voice_->setObjectName("voice-profile-editor-voice");
    voiceCaption->setBuddy(voice_);
    voiceBlock->addWidget(voice_);
    note_->setObjectName("voice-profile-editor-unavailable");
    note_->setWordWrap(true);
    voiceBlock->addWidget(note_);
    fields->addLayout(voiceBlock);
    for (ReaderPlaybackSlider* slider : {rate_, pitch_, volume_}) fields->addWidget(slider);

    // The icon and the text share one row widget, so refresh hides both with a single call.
    auto* messageLine = new QHBoxLayout(messageRow_);
    messageLine->setContentsMargins(0, 0, 0, 0);
    messageLine->setSpacing(6);
    auto* warning = new QLabel(messageRow_);
    SymbolIcon::assign(*warning, "exclamationmark.triangle", 12, readerSettingsOrange);
    message_->setObjectName("voice-profile-editor-error");
    message_->setWordWrap(true);
    tint(*message_, readerSettingsOrange);
    messageLine->addWidget(warning, 0, Qt::AlignTop);
    messageLine->addWidget(message_, 1);
    fields->addWidget(messageRow_);
    fields->addStretch(1);

    auto* scroll = new QScrollArea;
    scroll->setObjectName("voice-profile-editor-form");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(form);
    scroll->viewport()->setAutoFillBackground(false);
    form->setAutoFillBackground(false);
    // Only the form stretches and scrolls; the divider and the buttons below stay in view however
    // long the messages grow.
    stack->addWidget(scroll, 1);
    stack->addWidget(new ThemedDivider);

    auto* buttons = new QHBoxLayout;
    sample_->setObjectName("voice-profile-editor-test");
    cancel_->setObjectName("voice-profile-editor-cancel");
    save_->setObjectName("voice-profile-editor-save");
    // Buttons in a dialog are auto-default unless told otherwise; a focused one would then take
    // Return from Save.
    sample_->setAutoDefault(false);
    cancel_->setAutoDefault(false);
    save_->setDefault(true);
    buttons->addWidget(sample_);
    buttons->addStretch(1);
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    stack->addLayout(buttons);

    // textEdited fires for the user's typing only, not for setText in refresh, so filling the
    // field cannot write back into the draft.
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) { draft_->name.set(text.toStdString()); });
    connect(voice_, &ReaderVoicePicker::voiceChosen, this, [this](const std::string& identifier) { draft_->voiceIdentifier.set(identifier); });
    connect(rate_, &ReaderPlaybackSlider::moved, this, [this](float value) { draft_->rate.set(value); });
    connect(pitch_, &ReaderPlaybackSlider::moved, this, [this](float value) { draft_->pitch.set(value); });
    connect(volume_, &ReaderPlaybackSlider::moved, this, [this](float value) { draft_->volume.set(value); });
    connect(sample_, &QPushButton::clicked, this, [this] { model_.togglePreview(); });
    // Both slots are virtual, so the clicks reach the overrides below, as do Escape and the
    // window's close button through reject.
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, &QDialog::accept);

    // Refreshing is posted rather than done inside the notification, with refreshQueued_ as the
    // flag for a refresh already waiting.
    const auto queueRefresh = [this] { postOnce(this, refreshQueued_, [this] { refresh(); }); };
    readerChanges_ = reader.changes().observe(queueRefresh);
    draftChanges_ = draft_->registrar.observe("", [queueRefresh](std::string_view, ObservationPhase phase) {
        // The observer hears other phases too; only after the change does the draft hold the value
        // worth showing.
        if (phase == ObservationPhase::didChange) queueRefresh();
    });
    refresh();
}

// By the time the base destructor hides the dialog, this class's hideEvent is no longer reached,
// so the sample is stopped here as well.
VoiceProfileEditorView::~VoiceProfileEditorView() {
    readerChanges_.reset();
    draftChanges_.reset();
    model_.stopPreview();
}

// Defined here because the header only forward-declares StyledLabel, and the conversion to QLabel
// needs the full type.
QLabel* VoiceProfileEditorView::unavailableNote() const { return note_; }
QLabel* VoiceProfileEditorView::messageLabel() const { return message_; }

void VoiceProfileEditorView::refresh() {
    const QString name = qt(draft_->name());
    // setText moves the cursor to the end and clears the undo history, so it is skipped when the
    // field already shows the draft's name; typing in the middle of a name would otherwise make
    // the cursor jump.
    if (name_->text() != name) name_->setText(name);
    voice_->showOptions(model_.extraVoiceOptions(), model_.voiceGroups(), draft_->voiceIdentifier());
    const std::optional<std::string> note = model_.unavailableVoiceNote();
    note_->setText(note ? qt(*note) : QString());
    note_->setVisible(note.has_value());
    rate_->showValue(draft_->rate());
    pitch_->showValue(draft_->pitch());
    volume_->showValue(draft_->volume());
    const std::optional<std::string> message = model_.message();
    message_->setText(message ? qt(*message) : QString());
    messageRow_->setVisible(message.has_value());

    sample_->setText(qt(model_.previewTitle()));
    SymbolIcon::assign(*sample_, model_.sampleSymbol());
    sample_->setEnabled(model_.isSampleEnabled());
    sample_->setToolTip(qt(model_.sampleHelp()));
    sample_->setAccessibleName(qt(model_.previewTitle()));
    sample_->setAccessibleDescription(qt(model_.sampleHint()));
    save_->setEnabled(model_.canSave());
}

void VoiceProfileEditorView::accept() {
    // accept can be called without the button, so the button's state, last set from canSave in
    // refresh, is checked here too.
    if (!save_->isEnabled()) return;
    // A refused save keeps the editor open with its message.
    if (model_.saveChanges()) QDialog::accept();
}

void VoiceProfileEditorView::reject() {
    model_.cancel();
    QDialog::reject();
}

void VoiceProfileEditorView::hideEvent(QHideEvent* event) {
    QDialog::hideEvent(event);
    // A spontaneous hide comes from the window system, such as minimising, and leaves the sample
    // playing; hiding by the program, which accept and reject end in, stops it.
    if (!event->spontaneous()) model_.stopPreview();
}

}  // namespace korvel
