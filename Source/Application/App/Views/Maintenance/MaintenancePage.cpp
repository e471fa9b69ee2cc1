/*
 * Builds the Maintenance page with its backup, restore and reset tabs and keeps it in step with
 * the page model, the coordinator and the workspace. Controls write to the model or call it; a
 * change reported by one of three observation bridges runs refresh, which reads the state again
 * and sets the widgets from it. The constructor must create every widget before its closing
 * refresh, since refresh uses them without null checks. Dialogs requested through the model are
 * opened from the event loop rather than inside refresh. The scrolling frame is disabled as a
 * whole during work, while the status area stays outside it.
 */
#include "Views/Maintenance/MaintenancePage.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "Application/Maintenance/KORVELMaintenanceCoordinator.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Views/Maintenance/BackupSetRestoreCard.h"
#include "Views/Maintenance/MaintenanceCardParts.h"
#include "Views/Maintenance/MaintenanceModelSelection.h"
#include "Views/Maintenance/KORVELClientConnectionsArchiveDialog.h"
#include "Views/Maintenance/MaintenancePageModel.h"
#include "Views/Maintenance/MaintenanceStatusArea.h"
#include "Views/Settings/SettingsPageParts.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

QLabel* secondary(const char* text, QWidget* parent) { return maintenanceSecondaryText(text, parent); }

QPushButton* actionButton(const char* title, const char* symbol, const char* identifier, std::function<void()> action, QWidget* parent) {
    return maintenanceActionButton(title, symbol, identifier, std::move(action), parent);
}

// A destructive button: its label in the theme's red.
QPushButton* destructiveButton(const char* title, const char* identifier, std::function<void()> action, QWidget* parent) {
    // A null symbol leaves the button without an icon.
    QPushButton* button = actionButton(title, nullptr, identifier, std::move(action), parent);
    button->setProperty("korvelDestructive", true);
    QPalette palette = button->palette();
    // Setting the role without a colour group covers all groups, so the label stays red while the
    // button is disabled.
    palette.setColor(QPalette::ButtonText, QColor(0xD7, 0x2C, 0x2C));
    button->setPalette(palette);
    return button;
}

// The trailing stretch takes the spare width, so the button keeps its natural size at the leading
// edge.
void addButtonRow(SettingsSectionCard& card, QPushButton* button) {
    auto* row = new QHBoxLayout();
    row->addWidget(button);
    row->addStretch(1);
    card.items()->addLayout(row);
}

QWidget* warningLine(const QString& text, const char* identifier, QLabel** textLabel, QWidget* parent) {
    return maintenanceWarningLine(text, identifier, textLabel, parent);
}

void tintWarning(QWidget& line) { tintMaintenanceWarning(line); }

// Created without a parent: the column gets one when the constructor adds it to the content
// layout. The layout is a QVBoxLayout, which the card builders rely on when they cast it.
QWidget* tabColumn(const char* identifier) {
    auto* cards = new QWidget();
    cards->setObjectName(identifier);
    auto* layout = new QVBoxLayout(cards);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    return cards;
}

}  // namespace

MaintenancePage::MaintenancePage(MaintenancePageModel& model, std::function<void(const std::filesystem::path&)> reveal, QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName("maintenance-settings");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* content = new QWidget();
    content->setObjectName("maintenance-settings-content");
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    QStringList titles;
    for (const MaintenanceTab tab : allMaintenanceTabs) titles << tr(titleOf(tab).data());
    tabs_ = new SettingsTabPicker(tr("Section"), titles, static_cast<int>(model_.selectedTab()), content);
    tabs_->setObjectName("maintenance-settings-tabs");
    connect(tabs_, &SettingsTabPicker::selected, this, [this](int index) {
        // The index is checked before it is used on the array of three tabs, so an out-of-range
        // value is ignored.
        if (index >= 0 && index < 3) model_.selectedTab.set(allMaintenanceTabs[index]);
    });
    column->addWidget(tabs_);
    // The slots must follow the numeric order of MaintenanceTab, because refresh uses the selected
    // tab's value as the index here. Slot 0 is backup, 1 restore and 2 reset.
    tabContents_[0] = backupCards();
    tabContents_[1] = restoreCards();
    tabContents_[2] = resetCards();
    for (QWidget* tab : tabContents_) column->addWidget(tab);
    // Shared by all tabs, as it sits below them in the same column instead of inside one of them.
    warning_ = warningLine(tr(MaintenancePageModel::warningText), "maintenance-warning", nullptr, content);
    column->addWidget(warning_);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("maintenance-settings-scroll");
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    frame_ = new SettingsPageFrame(tr("Maintenance"), tr("Protect, restore, or reset KORVEL data and managed resources."), content);
    frame_->setObjectName("maintenance-settings-frame");
    scroll_->setWidget(frame_);
    scroll_->viewport()->setAutoFillBackground(false);
    // setWidget turns on background filling for the widget it takes, so this has to come after it
    // to have an effect.
    frame_->setAutoFillBackground(false);
    outer->addWidget(scroll_, 1);

    // A child of the page and not of frame_, so it stays enabled when refresh disables the frame.
    // The clock is passed as a function, so the area can ask the model for the current time
    // whenever it needs it.
    statusArea_ = new MaintenanceStatusArea(model_.coordinator(), std::move(reveal), [this] { return model_.now(); }, this);
    outer->addWidget(statusArea_);

    // The state comes from three separate registrars, and each needs its own bridge. A change in
    // any of them runs the whole refresh.
    modelBridge_ = new ObservationBridge(model_.registrar, this);
    coordinatorBridge_ = new ObservationBridge(model_.coordinator().registrar, this);
    workspaceBridge_ = new ObservationBridge(model_.workspace().registrar(), this);
    for (ObservationBridge* bridge : {modelBridge_, coordinatorBridge_, workspaceBridge_}) {
        connect(bridge, &ObservationBridge::changed, this, &MaintenancePage::refresh);
    }
    // Fills in the first state and makes the first tracked reads; all widgets and bridges must
    // exist by now.
    refresh();
}

// Deletes the sheet while the page's members still exist. The page is passed as its parent, so if
// left to the base class it would go only after them. Deleting a null pointer does nothing.
MaintenancePage::~MaintenancePage() { delete archiveDialog_; }

// Shows the sheet for the model's prompt; closing it in any way clears the prompt.
void MaintenancePage::presentArchiveDialog() {
    const std::optional<KORVELClientArchivePrompt> prompt = model_.clientArchivePrompt();
    // The prompt may have been cleared between queuing and this call, and an open sheet must not
    // be replaced by a second one.
    if (!prompt || archiveDialog_ != nullptr) return;
    // The submit function captures the model and a copy of the prompt, not the page, so the
    // operation does not reach through the page. The model has to outlive it.
    MaintenancePageModel* model = &model_;
    auto submit = [model, prompt = *prompt](bool includeCredentials, std::shared_ptr<const KORVELClientArchivePassword> password) -> Task<void> {
        if (prompt.kind == KORVELClientArchivePrompt::Case::backup) {
            return model->backUpClientConnections(prompt.location, includeCredentials, std::move(password));
        }
        // A restore takes no choice about credentials, so includeCredentials is used only by the
        // backup branch.
        return model->restoreClientConnections(prompt.location, std::move(password));
    };
    archiveDialog_ = new KORVELClientConnectionsArchiveDialog(model_.workspace().mainExecutor(), *prompt, std::move(submit),
                                                              [this] {
                                                                  // The prompt is cleared before the pointer. In the
                                                                  // reverse order, a refresh in between would find a
                                                                  // prompt without a sheet and queue another one.
                                                                  model_.clientArchivePrompt.set(std::nullopt);
                                                                  // This callback is called by the sheet itself, so
                                                                  // the sheet may only be destroyed once control is
                                                                  // back in the event loop.
                                                                  if (archiveDialog_ != nullptr) archiveDialog_->deleteLater();
                                                                  archiveDialog_ = nullptr;
                                                              },
                                                              this);
    // show returns at once, unlike exec, so no nested event loop runs here.
    archiveDialog_->show();
}

// This is the part that refresh enables and disables; the status area is not in it.
QWidget* MaintenancePage::disabledPart() const { return frame_; }

// Each block reads the state of one source inside that source's bridge, and the results leave the
// blocks through the two locals. The final enabled state is set once, after all three have run, so
// an earlier block cannot enable what a later one disables.
void MaintenancePage::refresh() {
    bool disabled = false;
    bool warns = false;
    modelBridge_->track([&] {
        const int selected = static_cast<int>(model_.selectedTab());
        tabs_->setSelectedIndex(selected);
        for (int index = 0; index < 3; ++index) tabContents_[index]->setVisible(index == selected);

        backupScope_->setSelection(model_.dataBackupSelection());
        backUpLocal_->setEnabled(model_.canBackUpLocalData());
        {
            // The toggled handler writes to the model, so without the blocker this refresh would
            // store a value it has only just read. The other two check boxes are guarded for the
            // same reason.
            const QSignalBlocker quiet(includeSettings_);
            includeSettings_->setChecked(model_.backUpSettingsWithModels());
        }
        // Read once and given to both selections, so the backup and reset tabs show the same
        // models. Their exclusion sets are separate.
        const std::vector<CuratedModel> installed = model_.installedModels();
        backupModels_->update(installed, model_.excludedBackupModelIDs());
        resetModels_->update(installed, model_.excludedResetModelIDs());
        backUpSelected_->setEnabled(model_.canBackUpSelected());
        const bool connections = model_.hasClientConnections();
        noConnections_->setVisible(!connections);
        backUpConnections_->setEnabled(connections);

        backupSet_->update(model_.backupSetCard());
        inspecting_->setVisible(model_.inspectingClientArchive());
        const std::optional<std::string> issue = model_.clientArchiveInspectionIssue();
        inspectionIssue_->setVisible(issue.has_value());
        // The text is emptied along with hiding the line, so an old message does not stay in the
        // hidden label.
        inspectionIssueText_->setText(issue ? QString::fromStdString(*issue) : QString());

        {
            const QSignalBlocker quiet(backUpBeforeReset_);
            backUpBeforeReset_->setChecked(model_.backUpSystemSettingsBeforeReset());
        }
        clearScope_->setSelection(model_.clearDataSelection());
        {
            const QSignalBlocker quiet(exportBeforeClear_);
            exportBeforeClear_->setChecked(model_.exportBeforeClear());
        }
        clear_->setEnabled(model_.canClearLocalData());
        clearScopeSummary_->setText(tr("Selected scope: ") + QString::fromStdString(model_.clearDataScopeSummary()));
        // Either inspection blocks the page. This is a plain assignment, so it has to come before
        // the blocks that add further reasons.
        disabled = model_.inspectingRestoreBackup() || model_.inspectingClientArchive();
        // Queues the sheet only if a prompt is set, no sheet is open and none is queued. Several
        // refreshes before the timer fires therefore still open just one.
        if (model_.clientArchivePrompt() && archiveDialog_ == nullptr && !archiveDialogQueued_) {
            archiveDialogQueued_ = true;
            // With the page as context, the timer's function does not run if the page is destroyed
            // first.
            QTimer::singleShot(0, this, [this] {
                archiveDialogQueued_ = false;
                presentArchiveDialog();
            });
        }
        if (model_.confirmationKind() && !confirmationQueued_) {
            // Shown from the event loop, so the change that asked for it finishes first.
            confirmationQueued_ = true;
            QTimer::singleShot(0, this, [this] {
                // Dropped before the call, so a request that arrives while this one is being
                // handled can be queued in turn.
                confirmationQueued_ = false;
                model_.presentConfirmation();
            });
        }
    });
    // If an inspection already disables the page, isRunning is not read in this pass. The end of
    // the inspection changes the model, and the refresh that follows reads it then.
    coordinatorBridge_->track([&] { disabled = disabled || model_.coordinator().isRunning(); });
    workspaceBridge_->track([&] { warns = model_.showsWarning(); });
    // The warning alone is enough to disable the frame, even with no operation running.
    disabled = disabled || warns;
    warning_->setVisible(warns);
    // The orange depends on the window colour at this moment, so both lines are tinted again on
    // each refresh, hidden or not.
    tintWarning(*warning_);
    tintWarning(*inspectionIssue_);
    frame_->setEnabled(!disabled);
}

// Builds the first tab and keeps pointers to the controls that refresh updates. Initial states
// such as enabled or checked are left to the refresh at the end of the constructor.
QWidget* MaintenancePage::backupCards() {
    QWidget* cards = tabColumn("maintenance-tab-backup");
    auto* layout = static_cast<QVBoxLayout*>(cards->layout());

    auto* local = new SettingsSectionCard(tr("Local Data"), cards);
    local->items()->addWidget(secondary("Create a portable, verified archive of the selected local content.", local));
    // Receives the current selection and a setter; later changes in the model come back through
    // setSelection in refresh.
    backupScope_ = dataScopeControls(model_.dataBackupSelection(), [this](KORVELBackupSelection s) { model_.dataBackupSelection.set(s); }, local);
    backupScope_->setObjectName("maintenance-backup-scope");
    local->items()->addWidget(backupScope_);
    backUpLocal_ = actionButton("Back Up Local Data…", "archivebox", "maintenance-backup-local-data", [this] { model_.createDataBackup(); }, local);
    addButtonRow(*local, backUpLocal_);
    layout->addWidget(local);

    auto* models = new SettingsSectionCard(tr("System Settings and Models"), cards);
    includeSettings_ = new QCheckBox(tr("Include System Settings"), models);
    includeSettings_->setObjectName("maintenance-backup-include-settings");
    connect(includeSettings_, &QCheckBox::toggled, this, [this](bool on) { model_.backUpSettingsWithModels.set(on); });
    models->items()->addWidget(includeSettings_);
    models->items()->addWidget(secondary(
        "System Settings includes Local memory, Reader, Voice Profiles and Companion configurations. Back up Client connections separately.", models));
    // The edited set is only stored in the model; the boxes follow when refresh passes it back
    // through update.
    backupModels_ = new MaintenanceModelSelection([this](std::set<std::string> excluded) { model_.excludedBackupModelIDs.set(std::move(excluded)); },
                                                  models);
    // Replaces the name the selection gave itself. The reset tab holds a second selection with the
    // same child names, so the outer name tells the two apart.
    backupModels_->setObjectName("maintenance-backup-model-selection");
    models->items()->addWidget(backupModels_);
    backUpSelected_ =
        actionButton("Back Up Selected…", "externaldrive.badge.plus", "maintenance-backup-selected",
                                   [this] { model_.backUpMaintenanceSelection(); }, models);
    addButtonRow(*models, backUpSelected_);
    layout->addWidget(models);

    auto* client = new SettingsSectionCard(tr("Client Connections"), cards);
    noConnections_ = secondary(MaintenancePageModel::noConnectionsText, client);
    noConnections_->setObjectName("maintenance-no-client-connections");
    client->items()->addWidget(noConnections_);
    // Calls the overload without arguments. The one that takes a location, the credentials choice
    // and a password is called when the sheet is submitted.
    backUpConnections_ = actionButton("Back Up Client Connections…", "externaldrive.badge.plus", "maintenance-backup-client-connections",
                                      [this] { model_.backUpClientConnections(); }, client);
    addButtonRow(*client, backUpConnections_);
    layout->addWidget(client);
    return cards;
}

QWidget* MaintenancePage::restoreCards() {
    QWidget* cards = tabColumn("maintenance-tab-restore");
    auto* layout = static_cast<QVBoxLayout*>(cards->layout());

    auto* set = new SettingsSectionCard(tr("Backup Set"), cards);
    backupSet_ = new BackupSetRestoreCard(model_, set);
    set->items()->addWidget(backupSet_);
    layout->addWidget(set);

    auto* client = new SettingsSectionCard(tr("Client Connections"), cards);
    // No pointer is kept for this button: it has no enabled rule of its own and follows the frame.
    addButtonRow(*client, actionButton("Restore Client Connections…", "externaldrive.badge.checkmark", "maintenance-restore-client-connections",
                                       [this] { model_.chooseClientConnectionsArchive(); }, client));
    inspecting_ = maintenanceProgressLine("Inspecting Client Connections backup…", "maintenance-client-archive-inspection", client);
    client->items()->addWidget(inspecting_);
    // Starts without text; refresh writes the message through the label pointer obtained here and
    // shows the line only while there is an issue.
    inspectionIssue_ = warningLine(QString(), "maintenance-client-archive-issue", &inspectionIssueText_, client);
    client->items()->addWidget(inspectionIssue_);
    layout->addWidget(client);

    // Describes a restore card that has only fixed texts and one button, so the three cards of
    // this kind share one loop.
    struct Plain {
        const char* title;
        const char* description;
        const char* note;
        const char* button;
        const char* symbol;
        const char* identifier;
        std::function<void()> action;
    };
    const Plain plain[] = {
        {"Local Data", "Restore notebooks, Sessions, Archive content, and managed attachments from a KORVEL data backup.",
         "KORVEL validates the complete archive before importing any content.", "Restore Local Data…", "archivebox",
         "maintenance-restore-local-data", [this] { model_.restoreDataBackup(); }},
        {"System Settings",
         "Restore KORVEL preferences, including Local memory, Reader, Voice Profiles and Companion configurations saved in the archive.",
         "The archive schema, inventory, hashes, and every supported setting are validated before any setting is applied.",
         "Restore System Settings…", "gearshape.arrow.triangle.2.circlepath", "maintenance-restore-system-settings",
         [this] { model_.restoreSystemSettings(); }},
        {"Installed Model", "Restore one KORVEL-managed model from a verified model backup.",
         "The backup must match the exact model ID, repository, and immutable revision in the controlled catalogue.", "Restore Installed Model…",
         "externaldrive.badge.checkmark", "maintenance-restore-installed-model", [this] { model_.restoreModelBackup(); }},
    };
    for (const Plain& entry : plain) {
        auto* card = new SettingsSectionCard(tr(entry.title), cards);
        card->items()->addWidget(secondary(entry.description, card));
        card->items()->addWidget(secondary(entry.note, card));
        // The action is copied into the button, so it stays valid after the local table is gone.
        addButtonRow(*card, actionButton(entry.button, entry.symbol, entry.identifier, entry.action, card));
        layout->addWidget(card);
    }
    return cards;
}

// Builds the third tab, with two independent cards: the factory reset works with its own model
// exclusions, and the clearing of session data with its own data selection.
QWidget* MaintenancePage::resetCards() {
    QWidget* cards = tabColumn("maintenance-tab-reset");
    auto* layout = static_cast<QVBoxLayout*>(cards->layout());

    auto* reset = new SettingsSectionCard(tr("Factory Reset"), cards);
    reset->items()->addWidget(secondary("Restore KORVEL preferences to their defaults and remove all KORVEL-managed model installations.", reset));
    reset->items()->addWidget(
        secondary("Factory Reset keeps Client connections and API keys, along with Notebooks, Sessions, History, Archive and attachments.", reset));
    backUpBeforeReset_ = new QCheckBox(tr("Back up System Settings before reset"), reset);
    backUpBeforeReset_->setObjectName("maintenance-reset-backup-settings");
    connect(backUpBeforeReset_, &QCheckBox::toggled, this, [this](bool on) { model_.backUpSystemSettingsBeforeReset.set(on); });
    reset->items()->addWidget(backUpBeforeReset_);
    // Writes to excludedResetModelIDs, so ticks here do not change what the backup tab would back
    // up.
    resetModels_ = new MaintenanceModelSelection([this](std::set<std::string> excluded) { model_.excludedResetModelIDs.set(std::move(excluded)); },
                                                 reset);
    resetModels_->setObjectName("maintenance-reset-model-selection");
    reset->items()->addWidget(resetModels_);
    // The button only calls the model's prepare step. It is not kept in a member, as refresh has
    // no separate condition for it, unlike the clear button below.
    addButtonRow(*reset, destructiveButton("Reset to Factory Settings…", "maintenance-factory-reset", [this] { model_.prepareFactoryReset(); }, reset));
    layout->addWidget(reset);

    auto* clear = new SettingsSectionCard(tr("Clear Local Session Data"), cards);
    clear->items()->addWidget(
        secondary("Permanently clear only the selected local content. Installed models and System Settings remain unchanged.", clear));
    // Bound to clearDataSelection, which is separate from the selection on the backup tab, so
    // choosing what to back up does not change what would be cleared.
    clearScope_ = dataScopeControls(model_.clearDataSelection(), [this](KORVELBackupSelection s) { model_.clearDataSelection.set(s); }, clear);
    clearScope_->setObjectName("maintenance-clear-scope-controls");
    clear->items()->addWidget(clearScope_);
    exportBeforeClear_ = new QCheckBox(tr("Export selected data to a verified ZIP before clearing"), clear);
    exportBeforeClear_->setObjectName("maintenance-clear-export-first");
    connect(exportBeforeClear_, &QCheckBox::toggled, this, [this](bool on) { model_.exportBeforeClear.set(on); });
    clear->items()->addWidget(exportBeforeClear_);
    // Holds just the prefix for now; refresh replaces the whole text with the prefix and the
    // model's summary of the selection.
    clearScopeSummary_ = secondary("Selected scope: ", clear);
    clearScopeSummary_->setObjectName("maintenance-clear-scope");
    clearScopeSummary_->setTextFormat(Qt::PlainText);
    clear->items()->addWidget(clearScopeSummary_);
    // Kept in a member because refresh enables it only while canClearLocalData holds.
    clear_ = destructiveButton("Clear Selected Local Data…", "maintenance-clear-local-data", [this] { model_.prepareClearLocalData(); }, clear);
    addButtonRow(*clear, clear_);
    layout->addWidget(clear);
    return cards;
}

}  // namespace korvel
