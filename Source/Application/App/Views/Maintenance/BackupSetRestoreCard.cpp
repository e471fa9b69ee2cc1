/*
 * Builds the widgets of the card once, then redraws them from a state value handed in from
 * outside. The constructor wires the controls to the page model and ends with a first `update`,
 * after which `update` alone decides what is visible, enabled and ticked. Check boxes and pickers
 * are set with their signals blocked, so a refresh does not come back to the model as an edit.
 * Model rows, issues, saved lines and archive options each have a copy of what was last shown, and
 * their widgets are remade only when the new state differs from it.
 */
#include "Views/Maintenance/BackupSetRestoreCard.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Views/Maintenance/MaintenanceCardParts.h"
#include "Views/Maintenance/MaintenanceModelLabel.h"
#include "Views/Maintenance/MaintenancePageModel.h"
#include "Views/Shell/StyledLabel.h"

namespace korvel {

namespace {

// Giving the widget to the layout installs it there: the widget owns the layout and becomes the
// parent of what is added to it. The zero margins keep nested columns aligned with the outer one.
QVBoxLayout* column(QWidget* widget, int spacing) {
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// Plain text is forced because the strings come from paths, archives and the state: with Qt's
// automatic detection, text that looks like markup would be rendered instead of shown as written.
StyledLabel* caption(const QString& text, const char* identifier, QWidget* parent) {
    auto* label = new StyledLabel(text, KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, parent);
    label->setObjectName(identifier);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// Taking an item out of a layout hands it to the caller, so it is deleted here, while its widget
// is only scheduled for deletion. The delay lets a list be rebuilt from inside a signal of one of
// its own rows. Until the event loop runs, the old widgets remain children of the holder but are
// no longer in the layout.
void clear(QVBoxLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
}

// A labelled picker row: the title, then the menu; the title is the menu's buddy and name.
QWidget* pickerRow(const char* title, const char* identifier, QComboBox** picker, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* label = new QLabel(QObject::tr(title), row);
    auto* menu = new QComboBox(row);
    menu->setObjectName(identifier);
    menu->setAccessibleName(QObject::tr(title));
    label->setBuddy(menu);
    layout->addWidget(label);
    layout->addWidget(menu);
    layout->addStretch(1);
    *picker = menu;
    return row;
}

// The bool travels as the entry's item data, which the `activated` handlers read back with
// `itemData`, so the order of the options does not matter to them.
void fill(QComboBox& picker, const std::vector<MaintenancePickerOption<bool>>& options) {
    for (const MaintenancePickerOption<bool>& option : options) picker.addItem(QObject::tr(option.title.c_str()), option.value);
}

// Looks the entry up by its data instead of its position. A value that no entry carries gives -1,
// which leaves the picker without a current entry.
void choose(QComboBox& picker, const QVariant& value) {
    const QSignalBlocker quiet(&picker);
    picker.setCurrentIndex(picker.findData(value));
}

}  // namespace

// The model is held by reference and used by the button and picker callbacks, so it must outlive
// the card. Widgets are added from top to bottom in the order in which they appear.
BackupSetRestoreCard::BackupSetRestoreCard(MaintenancePageModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("maintenance-backup-set-restore");
    QVBoxLayout* stack = column(this, 8);

    choose_ = maintenanceActionButton(BackupSetCardState::chooseTitle, "folder.badge.gearshape", "maintenance-restore-choose-folder",
                                      [this] { model_.inspectBackupSet(); }, this);
    auto* chooseRow = new QHBoxLayout();
    chooseRow->addWidget(choose_);
    chooseRow->addStretch(1);
    stack->addLayout(chooseRow);

    inspecting_ = maintenanceProgressLine(BackupSetCardState::inspectingText, "maintenance-restore-inspecting", this);
    stack->addWidget(inspecting_);

    // The address of `errorText_` is passed so that the line's label is at hand: `update` changes
    // the text through it, and shows or hides the whole line through `error_`.
    error_ = maintenanceWarningLine(QString(), "maintenance-restore-inspection-error", &errorText_, this);
    stack->addWidget(error_);

    path_ = caption(QString(), "maintenance-restore-folder", this);
    // Makes the path selectable, so that it can be copied from the card.
    path_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    stack->addWidget(path_);

    // The model list.
    models_ = new QWidget(this);
    models_->setObjectName("maintenance-restore-models");
    QVBoxLayout* modelColumn = column(models_, 4);
    auto* header = new QHBoxLayout();
    header->addWidget(
        new StyledLabel(tr("Models in backup"), KORVELTextStyle::subheadline, KORVELFontWeight::semibold, StyledLabel::Tone::primary, models_), 0,
        Qt::AlignVCenter);
    header->addStretch(1);
    selectAll_ = maintenanceActionButton("Select All", nullptr, "maintenance-restore-select-all", [this] { model_.selectAllRestoreArchives(); },
                                         models_);
    header->addWidget(selectAll_, 0, Qt::AlignVCenter);
    deselectAll_ = maintenanceActionButton("Deselect All", nullptr, "maintenance-restore-deselect-all",
                                           [this] { model_.deselectAllRestoreArchives(); }, models_);
    header->addWidget(deselectAll_, 0, Qt::AlignVCenter);
    modelColumn->addLayout(header);
    // The rows have a holder of their own, so clearing `rows_` takes out nothing but rows and
    // leaves the header, footer and capacity line in place.
    auto* rowsHolder = new QWidget(models_);
    rows_ = column(rowsHolder, 2);
    modelColumn->addWidget(rowsHolder);
    footer_ = caption(QString(), "maintenance-restore-model-footer", models_);
    modelColumn->addWidget(footer_);
    // A plain label, so its colour can turn orange; it takes the footer's caption font.
    capacity_ = new QLabel(models_);
    capacity_->setObjectName("maintenance-restore-capacity");
    capacity_->setTextFormat(Qt::PlainText);
    capacity_->setWordWrap(true);
    modelColumn->addWidget(capacity_);
    stack->addWidget(models_);

    // The System Settings section.
    settings_ = new QWidget(this);
    settings_->setObjectName("maintenance-restore-settings");
    QVBoxLayout* settingsColumn = column(settings_, 4);
    includeSettings_ = new QCheckBox(tr("Restore System Settings"), settings_);
    includeSettings_->setObjectName("maintenance-restore-include-settings");
    // `toggled` fires for changes made in code as well as by the user, which is why `update`
    // blocks this box's signals before setting it.
    connect(includeSettings_, &QCheckBox::toggled, this, [this](bool on) { model_.includesRestoredSettings.set(on); });
    settingsColumn->addWidget(includeSettings_);
    settingsDetails_ = new QWidget(settings_);
    QVBoxLayout* details = column(settingsDetails_, 4);
    archiveRow_ = pickerRow("System Settings archive", "maintenance-restore-settings-archive", &archivePicker_, settingsDetails_);
    // The picker's entries carry no data; the index is looked up in `shownArchiveOptions_`, which
    // therefore has to match the entries one for one. The range check turns away -1 and an index
    // past the end.
    connect(archivePicker_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(shownArchiveOptions_.size())) model_.selectedSettingsArchive.set(shownArchiveOptions_[index].value);
    });
    details->addWidget(archiveRow_);
    auto* savedHolder = new QWidget(settingsDetails_);
    savedLines_ = column(savedHolder, 2);
    details->addWidget(savedHolder);
    defaultRow_ = pickerRow("Unavailable saved Default", "maintenance-restore-unavailable-default", &defaultPicker_, settingsDetails_);
    // The two options are fixed, so they are filled in once here and `update` only moves the
    // selection.
    fill(*defaultPicker_, unavailableDefaultOptions());
    connect(defaultPicker_, &QComboBox::activated, this,
            [this](int index) { model_.keepCurrentRestoreDefault.set(defaultPicker_->itemData(index).toBool()); });
    details->addWidget(defaultRow_);
    fallbackRow_ = pickerRow("Unavailable saved Fallback", "maintenance-restore-unavailable-fallback", &fallbackPicker_, settingsDetails_);
    fill(*fallbackPicker_, unavailableFallbackOptions());
    connect(fallbackPicker_, &QComboBox::activated, this,
            [this](int index) { model_.keepCurrentRestoreFallback.set(fallbackPicker_->itemData(index).toBool()); });
    details->addWidget(fallbackRow_);
    planError_ = maintenanceWarningLine(QString(), "maintenance-restore-settings-error", &planErrorText_, settingsDetails_);
    details->addWidget(planError_);
    settingsColumn->addWidget(settingsDetails_);
    stack->addWidget(settings_);

    // The issues also sit in a separate holder, which `rebuildIssues` can empty without touching
    // the rest of the card.
    auto* issuesHolder = new QWidget(this);
    issuesHolder->setObjectName("maintenance-restore-issues");
    issues_ = column(issuesHolder, 2);
    stack->addWidget(issuesHolder);

    restore_ = maintenanceActionButton("Restore Selected…", "externaldrive.badge.checkmark", "maintenance-restore-selected",
                                       [this] { model_.prepareBackupSetRestore(); }, this);
    auto* restoreRow = new QHBoxLayout();
    restoreRow->addWidget(restore_);
    restoreRow->addStretch(1);
    stack->addLayout(restoreRow);
    nothingFound_ = maintenanceSecondaryText(BackupSetCardState::nothingFoundText, this);
    nothingFound_->setObjectName("maintenance-restore-nothing-found");
    stack->addWidget(nothingFound_);

    // Must come last, as `update` uses nearly every widget made above. The default state has no
    // directory, so the model list, the settings section and the restore button start hidden.
    update(BackupSetCardState{});
}

// Values are written into hidden parts too, so a section is already current when it appears. The
// model list, settings section, restore button and nothing-found text need a directory as well as
// their own condition: rows without a directory stay hidden.
void BackupSetRestoreCard::update(const BackupSetCardState& state) {
    choose_->setText(tr(state.chooseButtonTitle.c_str()));
    // The title changes with the state, so the accessible name is copied from it each time;
    // otherwise a screen reader could go on announcing the earlier title.
    choose_->setAccessibleName(choose_->text());
    inspecting_->setVisible(state.inspecting);
    error_->setVisible(state.inspectionError.has_value());
    errorText_->setText(state.inspectionError ? QString::fromStdString(*state.inspectionError) : QString());
    tintMaintenanceWarning(*error_);

    const bool inspected = state.directory.has_value();
    path_->setVisible(inspected);
    path_->setText(inspected ? QString::fromStdString(state.directory->string()) : QString());

    // Comes before the loop below, which pairs `rowBoxes_` with `state.rows` by index. Ticks are
    // not part of the comparison in `rebuildRows`: when the second of three rows gets ticked, the
    // choices are equal, the widgets stay, and the loop just sets box 1.
    rebuildRows(state);
    models_->setVisible(inspected && !state.rows.empty());
    for (std::size_t index = 0; index < state.rows.size() && index < rowBoxes_.size(); ++index) {
        // Without the blocker, each tick changed here would call `setRestoreArchiveSelected` in
        // the middle of the refresh.
        const QSignalBlocker quiet(rowBoxes_[index]);
        rowBoxes_[index]->setChecked(state.rows[index].checked);
    }
    deselectAll_->setEnabled(state.canDeselectAll);
    footer_->setText(QString::fromStdString(state.footer));
    capacity_->setVisible(state.capacity.has_value());
    capacity_->setText(state.capacity ? QString::fromStdString(*state.capacity) : QString());
    {
        // Orange when the volume is short; otherwise the footer's secondary colour.
        capacity_->setFont(footer_->font());
        // Both colours are worked out again on each update, so they follow the palettes as they
        // are now and not as they were at construction.
        const QColor colour = state.capacityShort ? maintenanceWarningOrange(*capacity_) : footer_->palette().color(QPalette::WindowText);
        QPalette palette = capacity_->palette();
        palette.setColor(QPalette::WindowText, colour);
        capacity_->setPalette(palette);
        // The style sheet repeats the palette's colour, so the two have to change together.
        // HexArgb keeps the alpha that the plain form of the name drops: opaque red becomes
        // "#ffff0000", and a translucent secondary colour stays translucent.
        capacity_->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(colour.name(QColor::HexArgb)));
    }
    settings_->setVisible(inspected && state.showsSettings);
    {
        const QSignalBlocker quiet(includeSettings_);
        includeSettings_->setChecked(state.includesSettings);
    }
    settingsDetails_->setVisible(state.includesSettings);
    // Refilling on every update would discard the current entry and disturb an open menu, so it
    // happens only when the options differ. The copy is stored right after the refill, because the
    // `activated` handler indexes into it.
    if (state.archiveOptions != shownArchiveOptions_) {
        const QSignalBlocker quiet(archivePicker_);
        archivePicker_->clear();
        for (const auto& option : state.archiveOptions) archivePicker_->addItem(QString::fromStdString(option.title));
        shownArchiveOptions_ = state.archiveOptions;
    }
    // Emptiness is the only test made here; from how many archives on the picker is offered is
    // settled by whoever fills `archiveOptions`.
    archiveRow_->setVisible(!state.archiveOptions.empty());
    // Runs after the refill, since adding entries to an empty picker makes the first one current.
    // If `selectedArchive` is unset or matches no option, nothing is assigned and the picker keeps
    // the entry it has.
    for (std::size_t index = 0; index < shownArchiveOptions_.size(); ++index) {
        if (state.selectedArchive == shownArchiveOptions_[index].value) {
            const QSignalBlocker quiet(archivePicker_);
            archivePicker_->setCurrentIndex(static_cast<int>(index));
        }
    }
    rebuildSavedLines(state.savedLines);
    defaultRow_->setVisible(state.showsDefaultPicker);
    choose(*defaultPicker_, state.keepsCurrentDefault);
    fallbackRow_->setVisible(state.showsFallbackPicker);
    choose(*fallbackPicker_, state.keepsCurrentFallback);
    planError_->setVisible(state.planError.has_value());
    planErrorText_->setText(state.planError ? QString::fromStdString(*state.planError) : QString());
    tintMaintenanceWarning(*planError_);

    rebuildIssues(state.issues);
    restore_->setVisible(inspected && state.showsRestoreButton);
    restore_->setEnabled(state.canRestore);
    nothingFound_->setVisible(inspected && state.showsNothingFound);
}

// `choices` drops the ticks so that only the inspected choices decide on a rebuild. `rowsBuilt_`
// lets the first call through even when its list is empty and so equals the initial
// `shownChoices_`.
void BackupSetRestoreCard::rebuildRows(const BackupSetCardState& state) {
    std::vector<KORVELModelRestoreChoice> choices;
    for (const BackupSetCardState::ModelRow& row : state.rows) choices.push_back(row.choice);
    if (rowsBuilt_ && choices == shownChoices_) return;
    rowsBuilt_ = true;
    shownChoices_ = choices;
    clear(rows_);
    // These pointers belong to rows now waiting for deletion, so they are dropped along with them.
    rowBoxes_.clear();
    // Counted over the whole list before the loop, because each row's label is given the same
    // counts.
    const std::map<std::string, std::size_t> counts = modelChoiceCounts(choices);
    for (const KORVELModelRestoreChoice& choice : choices) {
        auto* line = new QWidget(rows_->parentWidget());
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        auto* box = new QCheckBox(line);
        // A model id "abc" gives "maintenance-restore-model-abc". The name follows the model, not
        // the archive, so two archives with the same id would share it.
        box->setObjectName(QString::fromStdString(rowIdentifierPrefix + choice.model.id));
        // The box has no text of its own, as the label beside it is a separate widget; this name
        // is what assistive tools read.
        box->setAccessibleName(QString::fromStdString(choice.model.displayName));
        const QString fileName = QString::fromStdString(choice.archive.filename().string());
        box->setToolTip(fileName);
        line->setToolTip(fileName);
        // The path is copied into the handler because `choice` refers into the local vector, which
        // is gone when this method returns.
        const std::filesystem::path archive = choice.archive;
        connect(box, &QCheckBox::toggled, this, [this, archive](bool on) { model_.setRestoreArchiveSelected(archive, on); });
        row->addWidget(box, 0, Qt::AlignTop);
        row->addWidget(new BackupSetModelRow(choice, counts, line), 1);
        rows_->addWidget(line);
        // Boxes are stored in the order of `state.rows`, which `update` relies on. They start
        // unticked, and `update` sets their real value straight after.
        rowBoxes_.push_back(box);
    }
}

// Each issue adds exactly one widget, so the layout's count must equal the list's size: with two
// unchanged issues and a count of 2, nothing is rebuilt.
void BackupSetRestoreCard::rebuildIssues(const std::vector<std::string>& issues) {
    if (issues == shownIssues_ && issues_->count() == static_cast<int>(issues.size())) return;
    shownIssues_ = issues;
    clear(issues_);
    for (const std::string& issue : issues) {
        QWidget* line = maintenanceWarningLine(QString::fromStdString(issue), "maintenance-restore-issue", nullptr, issues_->parentWidget());
        tintMaintenanceWarning(*line);
        issues_->addWidget(line);
    }
}

// Skips unchanged lines in the same way as the issues. Each caption gets the holder as its parent
// at creation, so it is never a window of its own.
void BackupSetRestoreCard::rebuildSavedLines(const std::vector<std::string>& lines) {
    if (lines == shownSavedLines_ && savedLines_->count() == static_cast<int>(lines.size())) return;
    shownSavedLines_ = lines;
    clear(savedLines_);
    for (const std::string& line : lines) savedLines_->addWidget(caption(QString::fromStdString(line), "maintenance-restore-saved", savedLines_->parentWidget()));
}

}  // namespace korvel
