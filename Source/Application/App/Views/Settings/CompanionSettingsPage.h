#pragma once

#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>
#include <vector>

#include "Application/Settings/CompanionPageModel.h"
#include "Foundation/ChangeNotifier.h"
#include "Foundation/ObservationRegistrar.h"
#include "Views/Settings/CompanionSettingsEnvironment.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace korvel {

class CompanionAppearancePreview;
class CompanionConfigurationSheet;
class CompanionDesktopState;
class CompanionPreferences;
class ObservationBridge;
class ReaderService;
class SettingsTabPicker;
class SettingsViewState;
class StyledLabel;
class ThemedDivider;

// The Companion settings page ("companion-settings"): the cards "Default companion" (the
// segmented "companion-default-character"), "Session sidebar" ("companion-sidebar-animation")
// and "Companion catalog" with one row per character (preview, "Default" badge, description,
// model, shortcut, "companion-configure-<raw>" and "companion-show-<raw>"). While the view state
// names a character, that character's configuration sheet is open over the window; closing it
// clears the name. The page follows the preferences, the desktop companion, the shortcuts,
// Private Mode and the workspace. Main thread only; everything given must outlive it.
class CompanionSettingsPage final : public QWidget {
    Q_OBJECT

public:
    struct Row {
        CompanionAppearancePreview* preview = nullptr;
        QLabel* name = nullptr;
        QLabel* badge = nullptr;
        QLabel* description = nullptr;
        QLabel* model = nullptr;
        QLabel* shortcut = nullptr;
        QPushButton* configure = nullptr;
        QPushButton* show = nullptr;
    };

    // `reader` is the Reader of the sheets' "Voice" card; none leaves that card empty.
    CompanionSettingsPage(WorkspaceModel& model, CompanionDesktopState& companion, SettingsViewState& state, ReaderService* reader,
                          CompanionSettingsEnvironment environment, QWidget* parent = nullptr);
    ~CompanionSettingsPage() override;

    CompanionPageModel& model() { return *model_; }
    SettingsTabPicker* defaultCharacterPicker() const { return defaultPicker_; }
    QCheckBox* sidebarToggle() const { return sidebarToggle_; }
    QLabel* reduceMotionNote() const;
    QLabel* storeNotice() const;
    const Row& row(KORVELCompanionCharacter character) const { return rows_.at(character); }
    const std::vector<ThemedDivider*>& dividers() const { return dividers_; }
    // The open configuration sheet, if any.
    CompanionConfigurationSheet* sheet() const;

    void pageAppeared();
    void refresh();

private:
    void queueRefresh();
    QWidget* makeRow(KORVELCompanionCharacter character);
    void followConfiguringCompanion();

    WorkspaceModel& workspace_;
    CompanionDesktopState& companion_;
    CompanionPreferences& preferences_;
    CompanionShortcutManager& shortcuts_;
    SettingsViewState& state_;
    ReaderService* reader_;
    CompanionSettingsEnvironment environment_;
    std::unique_ptr<CompanionPageModel> model_;
    bool refreshQueued_ = false;
    SettingsTabPicker* defaultPicker_ = nullptr;
    QCheckBox* sidebarToggle_ = nullptr;
    StyledLabel* reduceMotionNote_ = nullptr;
    StyledLabel* storeNotice_ = nullptr;
    std::map<KORVELCompanionCharacter, Row> rows_;
    std::vector<ThemedDivider*> dividers_;
    QPointer<CompanionConfigurationSheet> sheet_;
    ObservationBridge* workspaceBridge_ = nullptr;
    ChangeNotifier::Subscription preferencesChanges_;
    ChangeNotifier::Subscription companionChanges_;
    ChangeNotifier::Subscription shortcutChanges_;
    ChangeNotifier::Subscription privateModeChanges_;
    ObservationRegistrar::Subscription stateChanges_;
};

}  // namespace korvel
