/*
 * Builds the page's cards and catalog rows once, then keeps them current by reading the owners
 * again in refresh(). Notifications from the preferences, the desktop companion, the shortcuts,
 * Private Mode and the workspace go through queueRefresh(), while the default picker and the show
 * buttons refresh directly. The configuration sheet follows a single value,
 * state_.configuringCompanion: "Configure", the sheet's closing and its way to the Reader page
 * only write that value, and followConfiguringCompanion() opens or closes the sheet to match.
 */
#include "Views/Settings/CompanionSettingsPage.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Settings/SettingsCategory.h"
#include "Application/Settings/SettingsViewState.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Companion/CompanionPreferences.h"
#include "Companion/CompanionShortcutManager.h"
#include "KORVELCore/Catalogue/FeatureCatalogue.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Settings/CompanionAppearancePreview.h"
#include "Views/Settings/CompanionConfigurationSheet.h"
#include "Views/Settings/SettingsPageParts.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Shell/PostOnce.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Shell/ThemedDivider.h"

namespace korvel {

namespace {

StyledLabel* caption(const QString& text = QString()) { return StyledLabel::secondaryCaption(text); }

// Gives the character's position in the catalog, which is also its segment in the default picker:
// the third entry gives 2. A character outside the catalog falls back to 0, the first segment.
int catalogIndex(KORVELCompanionCharacter character) {
    for (std::size_t index = 0; index < CompanionPageModel::catalog.size(); ++index) {
        if (CompanionPageModel::catalog[index] == character) return static_cast<int>(index);
    }
    return 0;
}

// The environment's manager wins over the shared one. Without either there is nothing to refer to,
// so shared() must return a manager whenever the environment has none.
CompanionShortcutManager& shortcutsOf(const CompanionSettingsEnvironment& environment) {
    return environment.shortcuts != nullptr ? *environment.shortcuts : *CompanionShortcutManager::shared();
}

}  // namespace

// Members initialise in the order of their declaration, and shortcuts_ is declared before
// environment_, so shortcutsOf() reads the parameter before it is moved from.
CompanionSettingsPage::CompanionSettingsPage(WorkspaceModel& model, CompanionDesktopState& companion, SettingsViewState& state,
                                             ReaderService* reader, CompanionSettingsEnvironment environment, QWidget* parent)
    : QWidget(parent),
      workspace_(model),
      companion_(companion),
      preferences_(companion.preferences()),
      shortcuts_(shortcutsOf(environment)),
      state_(state),
      reader_(reader),
      environment_(std::move(environment)) {
    // Filled in before any row is made, because makeRow() and the sheet copy this function and
    // refresh() calls it without a check. The Qt flag is inverted: effects enabled means motion is
    // not reduced.
    if (!environment_.reduceMotion) environment_.reduceMotion = [] { return !QApplication::isEffectEnabled(Qt::UI_General); };
    // Must exist before the first refresh() at the end of the constructor, which reads each row's
    // texts from it.
    model_ = std::make_unique<CompanionPageModel>(workspace_, preferences_, companion_, shortcuts_.store());
    setObjectName("companion-settings");

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    // Default companion.
    auto* defaultCard = new SettingsSectionCard(tr("Default companion"), content);
    QStringList names;
    for (const KORVELCompanionCharacter character : CompanionPageModel::catalog) names << qt(displayName(character));
    defaultPicker_ = new SettingsTabPicker(qt(CompanionPageModel::defaultCharacterLabel), names, catalogIndex(preferences_.defaultCharacter()));
    defaultPicker_->setObjectName("companion-default-character");
    defaultCard->items()->addWidget(defaultPicker_);
    defaultCard->items()->addWidget(caption(qt(CompanionPageModel::defaultCharacterCaption)));
    column->addWidget(defaultCard);
    // An index outside the catalog, such as -1, stores nothing. The refresh runs either way and
    // puts the picker back on the stored default.
    connect(defaultPicker_, &SettingsTabPicker::selected, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(CompanionPageModel::catalog.size())) {
            preferences_.setDefaultCharacter(CompanionPageModel::catalog[static_cast<std::size_t>(index)]);
        }
        refresh();
    });

    // Session sidebar.
    auto* sidebarCard = new SettingsSectionCard(tr("Session sidebar"), content);
    sidebarToggle_ = new QCheckBox(qt(CompanionPageModel::sidebarToggleTitle));
    sidebarToggle_->setObjectName("companion-sidebar-animation");
    sidebarCard->items()->addWidget(sidebarToggle_);
    sidebarCard->items()->addWidget(caption(qt(CompanionPageModel::sidebarCaption)));
    reduceMotionNote_ = caption(qt(CompanionPageModel::sidebarReduceMotionNote));
    reduceMotionNote_->setObjectName("companion-sidebar-reduce-motion");
    sidebarCard->items()->addWidget(reduceMotionNote_);
    column->addWidget(sidebarCard);
    // toggled also fires when code changes the box, so refresh() has to block the signal while it
    // sets the stored value.
    connect(sidebarToggle_, &QCheckBox::toggled, this, [this](bool shows) { preferences_.setShowsSidebarCompanion(shows); });

    // Companion catalog.
    auto* catalogCard = new SettingsSectionCard(tr("Companion catalog"), content);
    catalogCard->setObjectName("companion-catalog");
    for (const KORVELCompanionCharacter character : CompanionPageModel::catalog) {
        catalogCard->items()->addWidget(makeRow(character));
        // Dividers stand only between rows: with three characters, the first two are followed by
        // one and the last is not.
        if (character != CompanionPageModel::catalog.back()) {
            auto* divider = new ThemedDivider;
            dividers_.push_back(divider);
            catalogCard->items()->addWidget(divider);
        }
    }
    // The text is fixed here; refresh() only decides whether the notice shows, from whether the
    // model reports one.
    storeNotice_ = caption(qt(CompanionPageModel::storeLoadingNotice));
    storeNotice_->setObjectName("companion-store-notice");
    catalogCard->items()->addWidget(storeNotice_);
    column->addWidget(catalogCard);

    auto* frame = new SettingsPageFrame(qt(CompanionPageModel::title), qt(CompanionPageModel::subtitle), content);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(settingsPageScrollArea(frame, this));

    workspaceBridge_ = new ObservationBridge(workspace_.registrar(), this);
    connect(workspaceBridge_, &ObservationBridge::changed, this, [this] { queueRefresh(); });
    const auto queue = [this] { queueRefresh(); };
    preferencesChanges_ = preferences_.changes().observe(queue);
    companionChanges_ = companion_.changes().observe(queue);
    shortcutChanges_ = shortcuts_.store().changes().observe(queue);
    privateModeChanges_ = workspace_.privateModePreferences().changes().observe(queue);
    // Only didChange counts, and the work is queued so that no sheet is created or closed inside
    // the setter. The value is read on delivery: if a character is set and cleared again before
    // the event loop runs, both calls find no name and no sheet opens.
    stateChanges_ = state_.registrar.observe("configuringCompanion", [this](std::string_view, ObservationPhase phase) {
        if (phase == ObservationPhase::didChange) QMetaObject::invokeMethod(this, [this] { followConfiguringCompanion(); }, Qt::QueuedConnection);
    });
    // Fills in the texts that makeRow() leaves empty, and opens a sheet at once if the state
    // already names a character.
    refresh();
}

CompanionSettingsPage::~CompanionSettingsPage() {
    stateChanges_.reset();
    preferencesChanges_.reset();
    companionChanges_.reset();
    shortcutChanges_.reset();
    privateModeChanges_.reset();
    // The sheet's parent is the window, not this page, so it would outlive the page. It has to go
    // before the members do, since it was given a reference to *model_ and a callback that
    // captures this.
    delete sheet_;
}

// Creates one row and records its widgets in rows_. The model line, the shortcut line and the show
// button get no text here. refresh() looks up every catalog character in rows_ and uses the
// pointers unchecked, so each one needs its row first.
QWidget* CompanionSettingsPage::makeRow(KORVELCompanionCharacter character) {
    const QString raw = qt(rawValue(character));
    const QString name = qt(displayName(character));
    Row row;
    auto* widget = new QWidget;
    widget->setObjectName("companion-row-" + raw);
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(20);
    row.preview = new CompanionAppearancePreview(preferences_, character, QSize(130, 138), environment_.artwork);
    // Only the clock gets its fallback here, the workspace's main executor; caches that are null
    // are passed on as null.
    row.preview->setSpriteClock(environment_.spriteClock != nullptr ? environment_.spriteClock : &workspace_.mainExecutor(),
                                environment_.reduceMotion, environment_.spriteMotionCache, environment_.spriteMouthFrames);
    layout->addWidget(row.preview, 0, Qt::AlignVCenter);

    auto* text = new QVBoxLayout;
    text->setSpacing(7);
    auto* titleLine = new QHBoxLayout;
    titleLine->setSpacing(8);
    row.name = new StyledLabel(name, KORVELTextStyle::title3, KORVELFontWeight::semibold);
    titleLine->addWidget(row.name, 0, Qt::AlignVCenter);
    auto* badge = new StyledLabel(tr("Default"), KORVELTextStyle::caption, KORVELFontWeight::semibold);
    badge->setObjectName("companion-default-badge-" + raw);
    // A theme without a valid accent falls back to the palette's highlight colour. The badge uses
    // it at alpha 31 of 255, about 12 percent: an accent of 10, 120, 250 becomes rgba(10, 120,
    // 250, 31).
    const QColor accent = KORVELThemedRoot::themeFor(this).accent.isValid() ? KORVELThemedRoot::themeFor(this).accent : palette().highlight().color();
    badge->setStyleSheet(QStringLiteral("QLabel { background-color: rgba(%1, %2, %3, 31); border-radius: 9px; padding: 3px 8px; }")
                             .arg(accent.red())
                             .arg(accent.green())
                             .arg(accent.blue()));
    row.badge = badge;
    titleLine->addWidget(badge, 0, Qt::AlignVCenter);
    titleLine->addStretch(1);
    text->addLayout(titleLine);
    auto* description = new StyledLabel(qt(CompanionPageModel::description(character)), KORVELTextStyle::body, std::nullopt,
                                        StyledLabel::Tone::secondary);
    description->setWordWrap(true);
    row.description = description;
    text->addWidget(description);
    row.model = caption();
    row.model->setObjectName("companion-model-" + raw);
    text->addWidget(row.model);
    row.shortcut = caption();
    row.shortcut->setObjectName("companion-shortcut-line-" + raw);
    text->addWidget(row.shortcut);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    row.configure = new QPushButton(tr("Configure ") + name);
    row.configure->setObjectName("companion-configure-" + raw);
    SymbolIcon::assign(*row.configure, "slider.horizontal.3");
    row.show = new QPushButton;
    row.show->setObjectName("companion-show-" + raw);
    buttons->addWidget(row.configure);
    buttons->addWidget(row.show);
    buttons->addStretch(1);
    text->addLayout(buttons);
    layout->addLayout(text, 1);

    // Only names the character; the observer of the state then opens the sheet.
    connect(row.configure, &QPushButton::clicked, this, [this, character] { state_.configuringCompanion.set(character); });
    connect(row.show, &QPushButton::clicked, this, [this, character] {
        model_->showOrHideCompanion(character);
        refresh();
    });
    // The copy holds the same widget pointers, so changes made through rows_ reach the widgets on
    // screen.
    rows_[character] = row;
    return widget;
}

// These getters are defined here because their pointer conversions need the complete sheet and
// label types, which the header only declares.
CompanionConfigurationSheet* CompanionSettingsPage::sheet() const { return sheet_; }

QLabel* CompanionSettingsPage::reduceMotionNote() const { return reduceMotionNote_; }
QLabel* CompanionSettingsPage::storeNotice() const { return storeNotice_; }

void CompanionSettingsPage::queueRefresh() { postOnce(this, refreshQueued_, [this] { refresh(); }); }

// Reading again on appearance also picks up the animations-off setting, which has no subscription
// here.
void CompanionSettingsPage::pageAppeared() { refresh(); }

void CompanionSettingsPage::refresh() {
    defaultPicker_->setSelectedIndex(catalogIndex(preferences_.defaultCharacter()));
    {
        // Without the blocker, setChecked() would emit toggled and write the value just read back
        // into the preferences.
        const QSignalBlocker blocker(sidebarToggle_);
        sidebarToggle_->setChecked(preferences_.showsSidebarCompanion());
    }
    reduceMotionNote_->setVisible(environment_.reduceMotion());
    // The model is read inside track() so that the bridge can report later workspace changes to
    // what was read, which queues the next refresh.
    workspaceBridge_->track([this] {
        for (const KORVELCompanionCharacter character : CompanionPageModel::catalog) {
            Row& row = rows_[character];
            row.badge->setVisible(model_->isDefault(character));
            row.model->setText(qt(model_->modelLine(character)));
            row.shortcut->setText(qt(model_->shortcutLine(character)));
            row.show->setText(qt(model_->showButtonTitle(character)));
            SymbolIcon::assign(*row.show, model_->showButtonSymbol(character));
            row.show->setEnabled(model_->showButtonEnabled(character));
        }
        storeNotice_->setVisible(model_->storeNotice().has_value());
    });
    followConfiguringCompanion();
}

// Brings the sheet in line with the state and does nothing when they already agree, so repeated
// calls are harmless. If the sheet shows one character and the state names another, the old sheet
// closes and the new one opens in the same pass.
void CompanionSettingsPage::followConfiguringCompanion() {
    const std::optional<KORVELCompanionCharacter> configuring = state_.configuringCompanion();
    if (sheet_ != nullptr && (!configuring || sheet_->character() != *configuring)) {
        CompanionConfigurationSheet* closing = sheet_;
        // Cleared before hiding, so that a finished signal from the old sheet fails the comparison
        // in its handler and cannot wipe the name just set. deleteLater() lets any sheet code
        // still running return first.
        sheet_ = nullptr;
        closing->hide();
        closing->deleteLater();
    }
    if (!configuring || sheet_ != nullptr) return;
    const bool readerEnabled = workspace_.featureEnabled(FeatureID::sessionReader, {});
    // Initialised by position, so the order must match the fields of Environment.
    CompanionConfigurationSheet::Environment environment{workspace_,
                                                         preferences_,
                                                         companion_,
                                                         shortcuts_,
                                                         *model_,
                                                         reader_,
                                                         readerEnabled,
                                                         environment_.reduceMotion,
                                                         environment_.atlas,
                                                         environment_.artwork,
                                                         [this] {
                                                             // Clearing the name only queues the closing, so the
                                                             // sheet that is running this callback still exists
                                                             // when the category changes.
                                                             state_.configuringCompanion.set(std::nullopt);
                                                             state_.selectedCategory.set(SettingsCategory::reader);
                                                         }};
    auto* sheet = new CompanionConfigurationSheet(std::move(environment), *configuring, window());
    // Closing must not delete the sheet: followConfiguringCompanion() and the destructor do that.
    sheet->setAttribute(Qt::WA_DeleteOnClose, false);
    // When the user closes the sheet, this clears the name, and the state's observer then hides
    // and deletes it.
    connect(sheet, &QDialog::finished, this, [this, sheet](int) {
        if (sheet_ == sheet) state_.configuringCompanion.set(std::nullopt);
    });
    // Stored before open(), which returns at once instead of waiting for the dialog to close, so
    // the handler above already recognises this sheet.
    sheet_ = sheet;
    sheet->open();
}

}  // namespace korvel
