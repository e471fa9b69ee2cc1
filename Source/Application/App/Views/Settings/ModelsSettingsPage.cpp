/*
 * Builds the Models settings page: a tab picker above a stack with the memory card, the installed
 * models and the catalogue. The selected tab lives in the shared view state; picker clicks write
 * to it, and an observer brings picker and stack back in line when it changes elsewhere. The
 * memory card is driven by `ModelsMemoryPageModel`: its controls send edits to the model, and the
 * model's `changed` callback runs `refresh`, which copies the values back into the widgets. The
 * status rows are created once and matched by position later, while worker rows are added and
 * deleted as their number changes.
 */
#include "Views/Settings/ModelsSettingsPage.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Application/Settings/SettingsCategory.h"
#include "Application/Settings/SettingsViewState.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Views/LocalModels/LocalModelsView.h"
#include "Views/Settings/InstalledModelsTab.h"
#include "Views/Settings/SettingsPageParts.h"
#include "Views/Shell/HorizontalRule.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

// Used for both the warning's symbol and its text, so the two keep the same colour.
const QColor warningOrange(0xE0, 0x7B, 0x00);

StyledLabel* caption(const QString& text, QWidget* parent) { return StyledLabel::secondaryCaption(text, parent); }

// "Machine RAM" → "local-memory-status-machine-ram".
QString statusIdentifier(const std::string& label) {
    QString slug;
    // Each other character gives one hyphen and runs are not merged, so "A (B)" becomes "a--b-".
    // Changing a label therefore changes the object name of its value.
    for (const QChar c : qt(label).toLower()) slug += c.isLetterOrNumber() ? c : QChar('-');
    return "local-memory-status-" + slug;
}

// A labelled row: the label leading, the value trailing.
std::pair<QLabel*, QLabel*> labelledRow(QVBoxLayout* into, const QString& label, KORVELTextStyle style, QWidget* parent) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    // The name is created before the value, and this order matters: `refresh` and `workerRows`
    // find a worker row's labels among its children, with the name at 0 and the value at 1.
    auto* name = new StyledLabel(label, style, std::nullopt, StyledLabel::Tone::primary, parent);
    auto* value = new StyledLabel(QString(), style, std::nullopt, StyledLabel::Tone::secondary, parent);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Digits of equal width keep the value from jittering sideways as its numbers change.
    value->setFontVariant(KORVELFontVariant::monospacedDigits);
    // The name takes the spare width, which pushes the value to the trailing edge.
    row->addWidget(name, 1);
    row->addWidget(value, 0);
    into->addLayout(row);
    return {name, value};
}

}  // namespace

ModelsSettingsPage::ModelsSettingsPage(WorkspaceModel& workspace, std::shared_ptr<UserDefaults> defaults, SettingsViewState& state,
                                       Options options, QWidget* parent)
    : QWidget(parent), state_(state), model_(std::make_unique<ModelsMemoryPageModel>(workspace, defaults, state, options.calls)) {
    setObjectName("models-settings");
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    QStringList titles;
    // A tab's enum value serves as its index in the picker and in the stack, so the enum,
    // `allModelsTabs` and the order of the `addWidget` calls below must agree.
    for (const ModelsTab tab : allModelsTabs) titles << tr(titleOf(tab).data());
    tabs_ = new SettingsTabPicker(tr("Section"), titles, static_cast<int>(state_.selectedModelsTab()), content);
    tabs_->setObjectName("models-settings-tabs");
    column->addWidget(tabs_);
    contents_ = new QStackedWidget(content);
    contents_->addWidget(memoryTab());
    // Created without a parent; adding it to the stack gives it one. The two option callbacks are
    // moved out here and are empty for later use.
    installed_ = new InstalledModelsTab(std::make_unique<InstalledModelsPresentation>(workspace, state_, options.setupAssistant,
                                                                                     std::move(options.openLocalModelVerification),
                                                                                     std::move(options.installedModelsCalls)),
                                        options.alerts);
    contents_->addWidget(installed_);
    // Sets just the shared state. The observer registered below then moves the picker and the
    // stack to the catalogue.
    connect(installed_, &InstalledModelsTab::catalogueRequested, this, [this] { state_.selectedModelsTab.set(ModelsTab::catalogue); });
    contents_->addWidget(catalogueTab(workspace, defaults, options));
    contents_->setCurrentIndex(static_cast<int>(state_.selectedModelsTab()));
    column->addWidget(contents_);
    column->addStretch(1);
    connect(tabs_, &SettingsTabPicker::selected, this, [this](int index) {
        // Checked before the cast to an unsigned type, where -1 would turn into a huge index.
        if (index < 0 || index >= static_cast<int>(allModelsTabs.size())) return;
        state_.selectedModelsTab.set(allModelsTabs[static_cast<std::size_t>(index)]);
        contents_->setCurrentIndex(index);
    });
    // A tab chosen elsewhere (the Models tab's "Open Model Catalogue") shows as well.
    tabChanges_ = state_.registrar.observe("selectedModelsTab", [this](std::string_view, ObservationPhase phase) {
        // Acts once the change is made, since `showSelectedTab` reads the selection back from the
        // state.
        if (phase == ObservationPhase::didChange) showSelectedTab();
    });

    auto* frame = new SettingsPageFrame(qt(pageTitleOf(SettingsCategory::models)), qt(pageSubtitleOf(SettingsCategory::models)), content);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(settingsPageScrollArea(frame, this));

    // Connected after the widgets exist, because `refresh` writes to fields that `memoryTab` sets.
    // The call that follows fills in the texts left empty there.
    model_->changed = [this] { refresh(); };
    refresh();
}

// The callback captures the page, so it is cleared before the child widgets and the model are torn
// down.
ModelsSettingsPage::~ModelsSettingsPage() { model_->changed = nullptr; }

// Works for changes from either side. The comparisons stop a loop in which setting the picker
// reports a selection, which sets the state, which leads back here.
void ModelsSettingsPage::showSelectedTab() {
    const int index = static_cast<int>(state_.selectedModelsTab());
    if (tabs_->selectedIndex() != index) tabs_->setSelectedIndex(index);
    if (contents_->currentIndex() != index) contents_->setCurrentIndex(index);
}

// Null for an index outside the stack, as `QStackedWidget` defines it.
QWidget* ModelsSettingsPage::tabContent(int index) const { return contents_->widget(index); }

// Runs once, from the constructor. It creates the widgets that `refresh` fills later and returns a
// card without a parent, which the stack then adopts.
QWidget* ModelsSettingsPage::memoryTab() {
    auto* card = new SettingsSectionCard(tr("Memory and runtime"));
    card->setObjectName("models-settings-memory");
    QVBoxLayout* items = card->items();

    auto* budget = new QHBoxLayout;
    budget->setSpacing(budgetRowSpacing);
    auto* budgetLabel = new QLabel(tr("Local model memory budget"), card);
    field_ = new QLineEdit(card);
    field_->setObjectName("local-memory-budget-field");
    field_->setAccessibleName(tr("Local model memory budget"));
    field_->setPlaceholderText(QStringLiteral("4"));
    field_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    field_->setFixedWidth(budgetFieldWidth);
    budgetLabel->setBuddy(field_);
    auto* unit = new StyledLabel(tr("GiB"), KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::secondary, card);
    // Two buttons, not a spin box: each step starts from the stored budget, never from the text.
    auto* stepper = new QWidget(card);
    stepper->setObjectName("local-memory-budget-stepper");
    stepper->setAccessibleName(tr("Adjust Local model memory budget"));
    auto* steps = new QHBoxLayout(stepper);
    steps->setContentsMargins(0, 0, 0, 0);
    steps->setSpacing(2);
    decrement_ = new QPushButton(QStringLiteral("\u2212"), stepper);
    decrement_->setObjectName("local-memory-budget-decrement");
    decrement_->setAccessibleName(tr("Decrease Local model memory budget"));
    increment_ = new QPushButton(QStringLiteral("+"), stepper);
    increment_->setObjectName("local-memory-budget-increment");
    increment_->setAccessibleName(tr("Increase Local model memory budget"));
    for (QPushButton* button : {decrement_, increment_}) {
        button->setFixedWidth(32);
        button->setFocusPolicy(Qt::StrongFocus);
        // With auto-default on, a dialog could take Enter in the budget field as a press of one of
        // these buttons, and the budget would step as well as commit.
        button->setAutoDefault(false);
        steps->addWidget(button);
    }
    budget->addWidget(budgetLabel, 0, Qt::AlignBaseline);
    budget->addStretch(1);
    budget->addWidget(field_, 0, Qt::AlignBaseline);
    budget->addWidget(unit, 0, Qt::AlignBaseline);
    budget->addWidget(stepper);
    items->addLayout(budget);

    // The warning and the range note below share one place in the card: `refresh` shows the range
    // just when there is no warning.
    warningRow_ = new QWidget(card);
    auto* warning = new QHBoxLayout(warningRow_);
    warning->setContentsMargins(0, 0, 0, 0);
    warning->setSpacing(6);
    warningSymbol_ = new QLabel(warningRow_);
    warningSymbol_->setObjectName("local-memory-budget-warning-symbol");
    SymbolIcon::assign(*warningSymbol_, "exclamationmark.triangle.fill", 14, warningOrange);
    warning_ = new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::primary, warningRow_);
    warning_->setObjectName("local-memory-budget-warning");
    warning_->setWordWrap(true);
    QPalette orange = warning_->palette();
    // `WindowText` is the palette role a label draws its text with; the other roles keep their
    // colours.
    orange.setColor(QPalette::WindowText, warningOrange);
    warning_->setPalette(orange);
    warning->addWidget(warningSymbol_, 0, Qt::AlignTop);
    warning->addWidget(warning_, 1);
    items->addWidget(warningRow_);
    range_ = caption(QString(), card);
    range_->setObjectName("local-memory-budget-range");
    items->addWidget(range_);

    caching_ = new QCheckBox(tr("Automatic Model Caching"), card);
    caching_->setObjectName("automatic-model-caching");
    items->addWidget(caching_);
    items->addWidget(caption(tr("Keeps the current Local model loaded for faster reuse. A request to another Local model releases inactive Local "
                                "models; provider requests do not trigger this cleanup. Disable this option to release a model after its active "
                                "work finishes."),
                             card));

    // The status rows in three groups: the host, the ledger, the live footprints.
    const ModelsMemoryPageModel::Status status = model_->status(QLocale().name().toStdString());
    for (std::size_t i = 0; i < status.rows.size(); ++i) {
        // The indexes start the groups: rows 0 to 2, rows 3 to 10, and row 11 onwards. A row added
        // to the first group moves the later starts to 4 and 12.
        if (i == 0 || i == 3 || i == 11) items->addWidget(horizontalRule(card));
        auto row = labelledRow(items, qt(status.rows[i].label), KORVELTextStyle::body, card);
        row.second->setObjectName(statusIdentifier(status.rows[i].label));
        row.second->setAccessibleName(qt(status.rows[i].label));
        // Stored in the order of the model's rows, because `refresh` pairs values with labels by
        // index and does not compare the labels.
        statusRows_.push_back(row);
    }
    workers_ = new QWidget(card);
    workers_->setObjectName("local-memory-workers");
    workerRows_ = new QVBoxLayout(workers_);
    workerRows_->setContentsMargins(0, 0, 0, 0);
    workerRows_->setSpacing(6);
    // Placed inside `workers_`, so this notice stays hidden with its parent when there is no
    // snapshot, whatever its own visibility.
    noWorkers_ = new StyledLabel(tr(ModelsMemoryPageModel::noWorkerText), KORVELTextStyle::callout, std::nullopt, StyledLabel::Tone::secondary,
                                 workers_);
    noWorkers_->setObjectName("local-memory-no-worker");
    workerRows_->addWidget(noWorkers_);
    items->addWidget(workers_);

    auto* runtimeRow = new QWidget(card);
    runtimeRow->setObjectName("runtime-status-row");
    auto* runtime = new QHBoxLayout(runtimeRow);
    runtime->setContentsMargins(0, 0, 0, 0);
    runtime->setSpacing(6);
    runtimeSymbol_ = new QLabel(runtimeRow);
    runtimeSymbol_->setObjectName("runtime-status-symbol");
    runtime_ = new StyledLabel(QString(), KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::secondary, runtimeRow);
    runtime_->setObjectName("runtime-status");
    runtime->addWidget(runtimeSymbol_);
    runtime->addWidget(runtime_, 1);
    items->addWidget(runtimeRow);
    items->addWidget(caption(tr("Policy reservations enforce KORVEL's Local limit. Live physical footprint is OS-observed usage and may include "
                                "allocator or retained MLX cache. System reclaimable memory is a separate host estimate. All values use binary "
                                "gibibytes (1 GiB = 1,073,741,824 bytes)."),
                             card));

    // `textEdited` reports typing but not `setText`, so a text written by `refresh` does not come
    // back as a new draft. Typing changes just the draft; Return commits it.
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) { model_->setDraft(text.toStdString()); });
    connect(field_, &QLineEdit::returnPressed, this, [this] { model_->commitDraft(); });
    connect(increment_, &QPushButton::clicked, this, [this] { model_->increment(); });
    connect(decrement_, &QPushButton::clicked, this, [this] { model_->decrement(); });
    // Unlike `clicked`, `toggled` also fires when code changes the box. `refresh` therefore blocks
    // its signals, or each redraw that flips the box would send a new request and redraw again.
    connect(caching_, &QCheckBox::toggled, this, [this](bool on) {
        model_->setAutomaticModelCaching(on);
        // Whatever became of the request, the switch shows the library's value.
        refresh();
    });
    return card;
}

// The callbacks keep the workspace's address, so the workspace must outlive the catalogue view.
// `options` is taken by reference because its memory sampler is moved out, so this can run once
// per set of options.
QWidget* ModelsSettingsPage::catalogueTab(WorkspaceModel& workspace, const std::shared_ptr<UserDefaults>& defaults, Options& options) {
    auto* card = new SettingsSectionCard(tr("Model catalogue"));
    card->setObjectName("models-settings-catalogue");
    LocalModelsView::Inputs inputs;
    inputs.library = &workspace.localModels();
    WorkspaceModel* model = &workspace;
    // The budget is looked up at each call and not copied now, so the catalogue sees later
    // changes. The captured shared pointer keeps the defaults alive as long as the callback.
    inputs.localMemoryBudgetGiB = [model, defaults] { return model->persistedLocalMemoryBudgetGiB(*defaults); };
    inputs.designateFallback = [model](const CuratedModel& chosen) { model->designateProtectedFallback(chosen); };
    inputs.removeManaged = [model](const CuratedModel& chosen) { model->removeManagedLocalModel(chosen); };
    inputs.showsNavigationChrome = false;
    LocalModelsView::Environment environment;
    environment.sampleMemory = std::move(options.sampleMemory);
    catalogue_ = new LocalModelsView(std::move(inputs), std::move(environment), card);
    card->items()->addWidget(catalogue_);
    return card;
}

// The page does not call this or `pageDisappeared` itself; its owner has to report when the page
// is shown and hidden.
void ModelsSettingsPage::pageAppeared() { model_->pageAppeared(); }

void ModelsSettingsPage::pageDisappeared() { model_->pageDisappeared(); }

// Compares the whole label as shown, including case, and returns null when no row matches.
QLabel* ModelsSettingsPage::statusValue(const QString& label) const {
    for (const auto& [name, value] : statusRows_) {
        if (name->text() == label) return value;
    }
    return nullptr;
}

// Reads the texts back from the widgets, so the result is what the last `refresh` put on screen
// and not a fresh reading of the model.
std::vector<std::pair<QString, QString>> ModelsSettingsPage::workerRows() const {
    std::vector<std::pair<QString, QString>> rows;
    for (QWidget* row : workerWidgets_) {
        const auto labels = row->findChildren<StyledLabel*>();
        if (labels.size() >= 2) rows.emplace_back(labels[0]->text(), labels[1]->text());
    }
    return rows;
}

// Copies the model's present state into the memory card. It runs after construction, on each
// `changed` call and after the caching box is toggled, and keeps no record of what was shown
// before.
void ModelsSettingsPage::refresh() {
    // The field keeps its text, focus and caret unless the draft differs from it.
    const QString draft = qt(model_->draft());
    // While the user types, the draft came from this field, so the texts usually match and the
    // caret stays. After a step from "4" to "5" they differ and the text is replaced.
    if (field_->text() != draft) {
        const QSignalBlocker quiet(field_);
        field_->setText(draft);
    }
    const auto validation = model_->draftValidation();
    warningRow_->setVisible(validation.warning.has_value());
    warning_->setText(validation.warning ? qt(*validation.warning) : QString());
    range_->setVisible(!validation.warning.has_value());
    range_->setText(qt(model_->allowedRangeText()));
    {
        // The blocker ends with this scope. Without it `setChecked` would fire `toggled`, which
        // writes to the model and calls `refresh` from within itself.
        const QSignalBlocker quiet(caching_);
        caching_->setChecked(model_->automaticModelCaching());
    }

    const ModelsMemoryPageModel::Status status = model_->status(QLocale().name().toStdString());
    // Bounded by both lists, so a status with more rows than were built cannot index past the
    // labels. No rows are added here.
    for (std::size_t i = 0; i < status.rows.size() && i < statusRows_.size(); ++i) {
        const QString value = qt(status.rows[i].value);
        if (statusRows_[i].second->text() != value) statusRows_[i].second->setText(value);
    }
    workers_->setVisible(status.hasSnapshot);
    noWorkers_->setVisible(status.noWorkerNotice.has_value());
    // Worker rows are labels only, so replacing their texts in place moves no focus.
    while (workerWidgets_.size() < status.workers.size()) {
        // Adds the missing rows with empty texts: with two rows and four workers this runs twice.
        // The loop further down fills them in.
        auto* row = new QWidget(workers_);
        row->setObjectName("local-memory-worker");
        auto* rowLayout = new QVBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        labelledRow(rowLayout, QString(), KORVELTextStyle::callout, row);
        workerRows_->addWidget(row);
        workerWidgets_.push_back(row);
    }
    while (workerWidgets_.size() > status.workers.size()) {
        // Deleted at once and not later: a row holds labels alone, so no button of its own can
        // have led here. Its destructor also takes it out of the parent and the layout.
        delete workerWidgets_.back();
        workerWidgets_.pop_back();
    }
    // Rows are reused by position. If the first of three workers ends, the last row is deleted and
    // the first two take over the texts of the remaining workers.
    for (std::size_t i = 0; i < status.workers.size(); ++i) {
        const auto labels = workerWidgets_[i]->findChildren<StyledLabel*>();
        if (labels.size() < 2) continue;
        labels[0]->setText(qt(status.workers[i].label));
        labels[1]->setText(qt(status.workers[i].value));
    }

    const ModelsMemoryPageModel::RuntimeRow runtime = model_->runtimeRow();
    runtime_->setText(qt(runtime.text));
    runtime_->setAccessibleName(qt(runtime.text));
    // The status text is already the accessible name, so the model's separate accessibility value
    // goes into the description and, unchanged, into a dynamic property.
    runtime_->setAccessibleDescription(qt(runtime.accessibilityValue));
    runtime_->setProperty("accessibilityValue", qt(runtime.accessibilityValue));
    // Assigned at each refresh because the symbol depends on the runtime's state; the colour is
    // taken from the current palette at the same time.
    SymbolIcon::assign(*runtimeSymbol_, runtime.symbol, 14, palette().color(QPalette::PlaceholderText));
}

}  // namespace korvel
