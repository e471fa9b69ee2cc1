/*
 * Shows the Reader's settings while the feature is enabled and a notice in their place otherwise.
 * Notifications from the workspace, the Reader and the view state lead to `queueRefresh`, and
 * `refresh` then brings voice, playback, profiles and prompts in line with the model. User actions
 * go to the model and do not redraw by themselves. The name alert and the profile editor are
 * separate windows, opened and closed by `refreshPrompts` to match what the model says.
 */
#include "Views/Settings/ReaderSettingsPage.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Settings/SettingsCategory.h"
#include "Application/Settings/SettingsViewState.h"
#include "Application/Settings/VoiceProfileEditorDraft.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Catalogue/FeatureCatalogue.h"
#include "Reader/ReaderService.h"
#include "Views/Settings/ReaderPlaybackSettingsSection.h"
#include "Views/Settings/ReaderSettingsColours.h"
#include "Views/Settings/ReaderVoicePicker.h"
#include "Views/Settings/ReaderVoiceProfileNameAlert.h"
#include "Views/Settings/ReaderVoiceProfileRow.h"
#include "Views/Settings/SettingsPageParts.h"
#include "Views/Settings/VoiceProfileEditorView.h"
#include "Views/Shell/ContentUnavailableView.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Shell/PostOnce.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Shell/ThemedDivider.h"

namespace korvel {

namespace {

// Replaces only the text colour role and keeps the rest of the widget's palette.
void tint(QWidget& widget, const QColor& colour) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, colour);
    widget.setPalette(palette);
}

// Given to the page model as its number format: 1.5 reads "1.50" in an English locale and "1,50"
// in a German one.
std::string localeDecimal(float value) { return QLocale().toString(static_cast<double>(value), 'f', 2).toStdString(); }

}  // namespace

// `workspace` may be null. There is then no feature bridge, `refresh` finds the Reader
// unavailable, and the settings are never built. `companion` may be null too.
ReaderSettingsPage::ReaderSettingsPage(ReaderService& reader, SettingsViewState& state, WorkspaceModel* workspace,
                                       std::shared_ptr<CompanionDesktopState> companion, QWidget* parent)
    : QWidget(parent),
      reader_(reader),
      state_(state),
      workspace_(workspace),
      companion_(std::move(companion)),
      model_(reader, state, localeDecimal),
      stack_(new QStackedWidget),
      unavailable_(new ContentUnavailableView(tr("Reader Unavailable"), "speaker.slash",
                                              tr("The active build feature policy has disabled the Local Reader."))) {
    setObjectName("reader-settings");
    unavailable_->setObjectName("reader-unavailable");
    stack_->addWidget(unavailable_);
    auto* frame = new SettingsPageFrame(qt(pageTitleOf(SettingsCategory::reader)), qt(pageSubtitleOf(SettingsCategory::reader)), stack_);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(settingsPageScrollArea(frame, this));

    if (workspace_ != nullptr) {
        featureBridge_ = new ObservationBridge(workspace_->registrar(), this);
        connect(featureBridge_, &ObservationBridge::changed, this, [this] { queueRefresh(); });
    }
    readerChanges_ = reader_.changes().observe([this] { queueRefresh(); });
    stateChanges_ = state_.registrar.observe("", [this](std::string_view name, ObservationPhase phase) {
        // Waiting for `didChange` means the refresh reads the new value. Changes named
        // `systemMemorySnapshot` are passed over and cause no redraw here.
        if (phase == ObservationPhase::didChange && name != "systemMemorySnapshot") queueRefresh();
    });
    refresh();
}

// The observations end first, so that no change can queue a refresh during the teardown. The
// editor and the alert are children of the window and not of this page, so the page has to delete
// them itself; they hold references to `model_` or callbacks into the page and must not outlive
// it.
ReaderSettingsPage::~ReaderSettingsPage() {
    readerChanges_.reset();
    stateChanges_.reset();
    delete editor_;
    delete nameAlert_;
}

// The redraw is handed to `postOnce` with its flag and not run inside the notification, so whoever
// made the change can finish first.
void ReaderSettingsPage::queueRefresh() { postOnce(this, refreshQueued_, [this] { refresh(); }); }

void ReaderSettingsPage::pageDisappeared() {
    // The model hears of the disappearance only if the last refresh found the feature enabled.
    if (available_) model_.pageDisappeared();
}

// Availability is settled first, because the four partial refreshes use widgets that exist only
// after `buildContent`. When the feature is off they are skipped, and content built earlier stays
// in the stack for later.
void ReaderSettingsPage::refresh() {
    bool available = false;
    if (featureBridge_ != nullptr) {
        // The feature is read through the bridge, whose `changed` signal queues the next refresh.
        available = featureBridge_->track([this] { return workspace_->featureEnabled(FeatureID::sessionReader, {}); });
    }
    available_ = available;
    if (!available_) {
        stack_->setCurrentWidget(unavailable_);
        return;
    }
    // Built on the first refresh that finds the feature enabled, and then kept.
    if (content_ == nullptr) buildContent();
    stack_->setCurrentWidget(content_);
    refreshVoice();
    playback_->refresh();
    refreshProfiles();
    refreshPrompts();
}

// Creates the widgets and connections once and leaves the changing texts empty; the refresh
// methods fill them in. Must not run twice, as it would replace the pointers to widgets already in
// the stack.
void ReaderSettingsPage::buildContent() {
    content_ = new QWidget;
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    auto* voice = new SettingsSectionCard(tr("Voice"), content_);
    voice->setObjectName("reader-voice-card");
    auto* pickerRow = new QHBoxLayout;
    auto* pickerLabel = new QLabel(tr("Installed voice"));
    picker_ = new ReaderVoicePicker(tr("Installed voice"));
    picker_->setObjectName("reader-voice-picker");
    pickerLabel->setBuddy(picker_);
    pickerRow->addWidget(pickerLabel);
    pickerRow->addWidget(picker_, 1);
    voice->items()->addLayout(pickerRow);
    details_ = new QWidget;
    details_->setObjectName("reader-voice-details");
    auto* grid = new QGridLayout(details_);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(6);
    // The order is shared with `refreshVoice`, which fills `detailValues_` by the same index: 0
    // name, 1 language, 2 quality, 3 identifier. Reordering one means reordering the other.
    const char* titles[4] = {"Voice name", "Language", "Quality", "Stable identifier"};
    for (int row = 0; row < 4; ++row) {
        grid->addWidget(new StyledLabel(tr(titles[row]), KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::secondary), row, 0);
        auto* value = new StyledLabel(QString(), KORVELTextStyle::body);
        value->setObjectName(QStringLiteral("reader-voice-detail-%1").arg(row));
        grid->addWidget(value, row, 1);
        detailValues_[row] = value;
    }
    // Only the identifier can be copied.
    detailValues_[3]->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->setColumnStretch(1, 1);
    voice->items()->addWidget(details_);
    status_ = new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary);
    fallbackStatus_ = new StyledLabel(QString(), KORVELTextStyle::caption);
    tint(*fallbackStatus_, readerSettingsOrange);
    // Two labels with the same object name stand for one status line, one in the secondary tone
    // and one in orange. Only one is visible at a time, so the change of colour is a change of
    // visibility.
    for (StyledLabel* line : {status_, fallbackStatus_}) {
        line->setObjectName("reader-voice-status");
        line->setWordWrap(true);
        voice->items()->addWidget(line);
    }
    column->addWidget(voice);

    playback_ = new ReaderPlaybackSettingsSection(model_, content_);
    column->addWidget(playback_);

    auto* profiles = new SettingsSectionCard(tr("Voice Profiles"), content_);
    profiles->setObjectName("reader-profiles-card");
    auto* header = new QHBoxLayout;
    saveProfile_ = new QPushButton(tr("Save Current as Profile\u2026"));
    saveProfile_->setObjectName("reader-profile-save");
    saveProfile_->setAutoDefault(true);
    SymbolIcon::assign(*saveProfile_, "plus");
    count_ = new StyledLabel(QString(), KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::secondary);
    count_->setObjectName("reader-profile-count");
    header->addWidget(saveProfile_);
    header->addStretch(1);
    header->addWidget(count_);
    profiles->items()->addLayout(header);
    empty_ = new StyledLabel(tr(ReaderPageModel::emptyProfilesText), KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::secondary);
    empty_->setObjectName("reader-profile-empty");
    empty_->setWordWrap(true);
    profiles->items()->addWidget(empty_);
    // An empty layout that holds the place of the profile rows between the empty text and the
    // storage warning; `refreshProfiles` fills it.
    rowsLayout_ = new QVBoxLayout;
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(12);
    profiles->items()->addLayout(rowsLayout_);
    storageWarning_ = new QWidget;
    storageWarning_->setObjectName("reader-profile-storage-warning");
    auto* warningRow = new QHBoxLayout(storageWarning_);
    warningRow->setContentsMargins(0, 0, 0, 0);
    warningRow->setSpacing(6);
    auto* warningIcon = new QLabel(storageWarning_);
    SymbolIcon::assign(*warningIcon, "exclamationmark.triangle", 12, readerSettingsOrange);
    storageWarningText_ = new StyledLabel(QString(), KORVELTextStyle::caption);
    storageWarningText_->setWordWrap(true);
    tint(*storageWarningText_, readerSettingsOrange);
    warningRow->addWidget(warningIcon, 0, Qt::AlignTop);
    warningRow->addWidget(storageWarningText_, 1);
    profiles->items()->addWidget(storageWarning_);
    notice_ = new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary);
    notice_->setObjectName("reader-profile-notice");
    notice_->setWordWrap(true);
    profiles->items()->addWidget(notice_);
    column->addWidget(profiles);
    // Takes up spare height so that the cards stay together at the top.
    column->addStretch(1);

    connect(picker_, &ReaderVoicePicker::voiceChosen, this, [this](const std::string& identifier) { model_.selectVoice(identifier); });
    connect(saveProfile_, &QPushButton::clicked, this, [this] { model_.beginSavingProfile(); });
    // The stack becomes the parent of `content_` and deletes it with the page.
    stack_->addWidget(content_);
}

// A row outside 0 to 3 gives null.
QLabel* ReaderSettingsPage::voiceDetail(int row) const { return row >= 0 && row < 4 ? detailValues_[row] : nullptr; }
// Picks by the model's present answer and not by which label is visible, so between a change and
// its queued refresh it can name the label that is about to be shown.
QLabel* ReaderSettingsPage::voiceStatus() const { return model_.voiceStatusIsWarning() ? fallbackStatus_ : status_; }
QLabel* ReaderSettingsPage::profileCount() const { return count_; }
QLabel* ReaderSettingsPage::emptyProfilesText() const { return empty_; }
QLabel* ReaderSettingsPage::notice() const { return notice_; }
ReaderVoiceProfileNameAlert* ReaderSettingsPage::nameAlert() const { return nameAlert_; }
VoiceProfileEditorView* ReaderSettingsPage::editor() const { return editor_; }

// Compares identifiers against the rows as last refreshed. Gives null for a profile without a row,
// including one added since then.
ReaderVoiceProfileRow* ReaderSettingsPage::row(const UUID& profile) const {
    for (const auto& entry : rows_) {
        if (entry.first->profile().id == profile) return entry.first;
    }
    return nullptr;
}

void ReaderSettingsPage::refreshVoice() {
    picker_->showOptions({}, model_.voiceOptions(), reader_.selectedVoiceIdentifier());
    // The picker marks the identifier selected in the Reader, while the details describe the voice
    // the model reports as in use. With none in use the details are hidden and keep their old
    // texts unseen.
    const std::optional<ReaderVoice> inUse = model_.voiceInUse();
    details_->setVisible(inUse.has_value());
    if (inUse) {
        detailValues_[0]->setText(qt(inUse->name));
        detailValues_[1]->setText(qt(inUse->language));
        detailValues_[2]->setText(qt(displayWord(inUse->quality)));
        detailValues_[3]->setText(qt(inUse->identifier));
    }
    const bool warning = model_.voiceStatusIsWarning();
    const QString status = qt(model_.voiceStatus());
    // Both labels get the text, so the one that becomes visible is already up to date.
    status_->setText(status);
    fallbackStatus_->setText(status);
    status_->setVisible(!warning);
    fallbackStatus_->setVisible(warning);
}

// Keeps the row widgets whenever it can and rebuilds all of them only when the list itself has
// changed.
void ReaderSettingsPage::refreshProfiles() {
    const std::vector<ReaderVoiceProfile> profiles = model_.profiles();
    saveProfile_->setEnabled(model_.canSaveProfile());
    count_->setText(qt(model_.savedCountText()));
    empty_->setVisible(profiles.empty());

    // Rows are reused if the same profiles stand in the same order. Renaming B in A, B only
    // refreshes the rows; removing A, or the order B, A, rebuilds them. The size is compared
    // first, which keeps `rows_[index]` within bounds.
    bool sameRows = rows_.size() == profiles.size();
    for (std::size_t index = 0; sameRows && index < profiles.size(); ++index) sameRows = rows_[index].first->profile().id == profiles[index].id;
    if (sameRows) {
        for (std::size_t index = 0; index < profiles.size(); ++index) rows_[index].first->refresh(profiles[index]);
    } else {
        // Rows go later: this may run while one of their buttons still handles its click.
        for (const auto& [row, divider] : rows_) {
            for (QWidget* widget : {static_cast<QWidget*>(row), divider}) {
                // Removing and hiding take effect at once, so the old rows take no space next to
                // the new ones while they wait for deletion.
                rowsLayout_->removeWidget(widget);
                widget->hide();
                widget->deleteLater();
            }
        }
        // Cleared now, so that `row` cannot return a widget that is waiting to be deleted.
        rows_.clear();
        for (const ReaderVoiceProfile& profile : profiles) {
            // Each row brings its own divider above it, the first one included, and the two are
            // kept as a pair so that they are removed together.
            auto* divider = new ThemedDivider;
            auto* row = new ReaderVoiceProfileRow(model_, profile);
            rowsLayout_->addWidget(divider);
            rowsLayout_->addWidget(row);
            rows_.emplace_back(row, divider);
        }
    }

    const std::optional<std::string> warning = model_.storageWarning();
    storageWarningText_->setText(warning ? qt(*warning) : QString());
    storageWarning_->setVisible(warning.has_value());
    const std::optional<std::string> notice = model_.notice();
    notice_->setText(notice ? qt(*notice) : QString());
    notice_->setVisible(notice.has_value());
}

// Compares what the model wants open with what is open and acts only on a difference. A dialog
// that already matches is not touched, so later refreshes do not disturb what the user has typed.
void ReaderSettingsPage::refreshPrompts() {
    if (model_.isNameAlertShown() && nameAlert_ == nullptr) {
        nameAlert_ = new ReaderVoiceProfileNameAlert(model_, window());
        nameAlert_->setAttribute(Qt::WA_DeleteOnClose);
        connect(nameAlert_, &QDialog::finished, nameAlert_, &QObject::deleteLater);
        // `open` returns at once, so the refresh goes on while the dialog is up.
        nameAlert_->open();
    } else if (!model_.isNameAlertShown() && nameAlert_ != nullptr) {
        nameAlert_->hide();
        // Deletion waits for the event loop, which lets any handler of the dialog that is still
        // running finish. The pointer is cleared straight away, so a later refresh can open a new
        // alert.
        nameAlert_->deleteLater();
        nameAlert_ = nullptr;
    }

    const std::shared_ptr<VoiceProfileEditorDraft> draft = model_.editingDraft();
    // Drafts are compared as pointers and not by content. An editor goes when editing has ended,
    // as the draft is then null, and also when another draft has taken over; in that case the next
    // step opens a new editor in the same call.
    if (editor_ != nullptr && editor_->draft() != draft) {
        editor_->hide();
        editor_->deleteLater();
        editor_ = nullptr;
    }
    if (draft && editor_ == nullptr) {
        VoiceProfileEditorModel::Callbacks callbacks;
        // The callbacks only inform the model. The editor is closed by a later refresh, once
        // `editingDraft` no longer returns its draft. Capturing `this` holds because the page's
        // destructor deletes the editor.
        callbacks.saved = [this](const ReaderVoiceProfile& stored) { model_.editorSaved(stored); };
        callbacks.cancelled = [this] { model_.editorCancelled(); };
        // Without a companion this callback stays unset.
        if (companion_) callbacks.isVoiceInputActive = VoiceProfileEditorModel::companionVoiceInputCheck(companion_);
        editor_ = new VoiceProfileEditorView(reader_, draft, std::move(callbacks), window());
        editor_->open();
    }
}

}  // namespace korvel
