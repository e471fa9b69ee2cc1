/*
 * Shows one character's voice profile choice and the captions that explain it. The constructor
 * lays out every part once, and refresh() then fills the picker and shows or hides the captions
 * from model_. A user's choice goes to the model and is read back at once, while changes in the
 * Reader or the preferences queue a refresh.
 */
#include "Views/Settings/CompanionVoiceSettings.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include "Companion/CompanionPreferences.h"
#include "Reader/ReaderService.h"
#include "Views/Shell/PostOnce.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

// Plain text keeps Qt from reading markup in the messages: "<b>" appears as typed.
StyledLabel* caption() {
    auto* label = new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

CompanionVoiceSettings::CompanionVoiceSettings(ReaderService& reader, CompanionPreferences& preferences, KORVELCompanionCharacter character,
                                               bool readerEnabled, std::function<void()> manageProfiles, QWidget* parent)
    : QWidget(parent),
      model_(reader, preferences, character, readerEnabled),
      manageProfiles_(std::move(manageProfiles)),
      picker_(new QComboBox),
      issueRow_(new QWidget),
      issue_(caption()),
      explanation_(caption()),
      noProfiles_(caption()),
      readerUnavailable_(caption()),
      manage_(new QPushButton(tr(CompanionVoiceSettingsModel::manageTitle))) {
    setObjectName("companion-voice-settings-" + qt(rawValue(character)));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* pickerRow = new QHBoxLayout;
    auto* label = new QLabel(tr(CompanionVoiceSettingsModel::pickerTitle));
    picker_->setObjectName("companion-voice-profile-" + qt(rawValue(character)));
    picker_->setAccessibleName(tr(CompanionVoiceSettingsModel::pickerTitle));
    // refresh() casts the picker's model to QStandardItemModel without a check, so the type set
    // here must stay the same.
    picker_->setModel(new QStandardItemModel(picker_));
    label->setBuddy(picker_);
    pickerRow->addWidget(label);
    pickerRow->addWidget(picker_, 1);
    column->addLayout(pickerRow);

    issueRow_->setObjectName("companion-voice-profile-issue");
    auto* issueLayout = new QHBoxLayout(issueRow_);
    issueLayout->setContentsMargins(0, 0, 0, 0);
    issueLayout->setSpacing(6);
    auto* issueIcon = new QLabel;
    SymbolIcon::assign(*issueIcon, "exclamationmark.triangle", 14);
    issueLayout->addWidget(issueIcon, 0, Qt::AlignTop);
    issueLayout->addWidget(issue_, 1);
    column->addWidget(issueRow_);

    explanation_->setText(qt(model_.explanation()));
    column->addWidget(explanation_);
    column->addWidget(noProfiles_);
    readerUnavailable_->setText(tr(CompanionVoiceSettingsModel::readerUnavailableCaption));
    column->addWidget(readerUnavailable_);
    manage_->setObjectName("companion-manage-voice-profiles");
    column->addWidget(manage_, 0, Qt::AlignLeft);

    // activated fires for the user's choice only, not for setCurrentIndex(). The entry is copied
    // because refresh() replaces entries_. A disabled entry is not stored, and the refresh then
    // returns the picker to the model's selection.
    connect(picker_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        if (index < 0 || index >= static_cast<int>(entries_.size())) return;
        const CompanionVoiceSettingsModel::Entry entry = entries_[static_cast<std::size_t>(index)];
        if (entry.enabled) model_.choose(entry.profileID);
        refresh();
    });
    connect(manage_, &QPushButton::clicked, this, [this] {
        // The callback may be empty; the button then does nothing.
        if (manageProfiles_) manageProfiles_();
    });
    const auto queue = [this] { postOnce(this, refreshQueued_, [this] { refresh(); }); };
    readerChanges_ = reader.changes().observe(queue);
    preferencesChanges_ = preferences.changes().observe(queue);
    refresh();
}

// Both observers capture this, so they are dropped before the widget is torn down.
CompanionVoiceSettings::~CompanionVoiceSettings() {
    readerChanges_.reset();
    preferencesChanges_.reset();
}

QLabel* CompanionVoiceSettings::issueText() const { return issue_; }
QLabel* CompanionVoiceSettings::explanation() const { return explanation_; }
QLabel* CompanionVoiceSettings::noProfilesCaption() const { return noProfiles_; }
QLabel* CompanionVoiceSettings::readerUnavailableCaption() const { return readerUnavailable_; }

// Rebuilds the picker from entries_ in the same order, so row 2 of the picker is entries_[2] when
// the user chooses it.
void CompanionVoiceSettings::refresh() {
    entries_ = model_.entries();
    {
        // Clearing and refilling moves the current index; the blocker keeps the picker from
        // announcing those steps as changes.
        const QSignalBlocker blocker(picker_);
        auto* items = static_cast<QStandardItemModel*>(picker_->model());
        items->clear();
        for (const CompanionVoiceSettingsModel::Entry& entry : entries_) {
            auto* item = new QStandardItem(qt(entry.title));
            // Both flags are removed, so the entry stays visible in the list but cannot be picked.
            if (!entry.enabled) item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
            items->appendRow(item);
        }
        // Set only after the rows exist, since an index without a row would select nothing.
        picker_->setCurrentIndex(model_.selectedIndex());
    }
    picker_->setEnabled(model_.pickerEnabled());
    const std::optional<std::string> issue = model_.issue();
    issue_->setText(issue ? qt(*issue) : QString());
    // The whole row is hidden, so the warning icon goes together with its text.
    issueRow_->setVisible(issue.has_value());
    const std::optional<std::string> noProfiles = model_.noProfilesCaption();
    noProfiles_->setText(noProfiles ? qt(*noProfiles) : QString());
    noProfiles_->setVisible(noProfiles.has_value());
    readerUnavailable_->setVisible(model_.showsReaderUnavailable());
}

}  // namespace korvel
