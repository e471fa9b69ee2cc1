#pragma once

#include <QDialog>

#include <functional>
#include <vector>

#include "Companion/OskaSpriteAtlas.h"
#include "Foundation/ChangeNotifier.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "Views/Settings/CompanionAppearancePreview.h"
#include "Views/Settings/CompanionSettingsEnvironment.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;

namespace korvel {

class CompanionDesktopState;
class CompanionPageModel;
class CompanionPreferences;
class CompanionShortcutManager;
class CompanionVoiceSettings;
class ReaderService;
class SettingsSectionCard;
class StyledLabel;
class WorkspaceModel;

// One companion character's configuration sheet ("companion-configuration-<raw>"), a
// window-modal dialog over the theme's backdrop (at least 570 × 610, opening at 650 × 720): the
// header with the preview, the name and "Done" (the default button), the cards "Model", "Direct
// shortcut", "Voice", "Voice input" and "Appearance", and the footer. Every control writes
// through at once; "Done", Return and Escape only close it. The sheet follows the preferences,
// Private Mode and the Reader. Main thread only; everything given must outlive it.
class CompanionConfigurationSheet final : public QDialog {
    Q_OBJECT

public:
    using AtlasSource = CompanionSettingsEnvironment::AtlasSource;

    struct Environment {
        WorkspaceModel& model;
        CompanionPreferences& preferences;
        CompanionDesktopState& companion;
        CompanionShortcutManager& shortcuts;
        CompanionPageModel& page;
        // None leaves the "Voice" card empty.
        ReaderService* reader = nullptr;
        bool readerEnabled = false;
        // The desktop's animations-off setting.
        std::function<bool()> reduceMotion;
        // None: OskaSpriteAtlas::bundled.
        AtlasSource atlas;
        // None: the launcher's cached artwork.
        CompanionAppearancePreview::ArtworkSource artwork;
        // Closes the sheet and shows the Reader page.
        std::function<void()> manageProfiles;
    };

    CompanionConfigurationSheet(Environment environment, KORVELCompanionCharacter character, QWidget* parent = nullptr);
    ~CompanionConfigurationSheet() override;

    KORVELCompanionCharacter character() const { return character_; }
    QPushButton* doneButton() const { return done_; }
    SettingsSectionCard* card(const QString& title) const;
    QLabel* modelCaption() const;
    QComboBox* sizePicker() const { return size_; }
    QCheckBox* animationToggle() const { return animations_; }
    QLabel* reduceMotionNote() const;
    // The artwork failure row ("companion-asset-error-<raw>"), shown only when the atlas fails.
    QWidget* assetError() const { return assetError_; }
    QLabel* assetErrorText() const;
    QLabel* footer() const;
    CompanionVoiceSettings* voiceSettings() const { return voice_; }
    QScrollArea* scrollArea() const { return scroll_; }

    // Reads the owners again.
    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Environment environment_;
    KORVELCompanionCharacter character_;
    bool refreshQueued_ = false;
    QScrollArea* scroll_ = nullptr;
    QPushButton* done_ = nullptr;
    std::vector<SettingsSectionCard*> cards_;
    StyledLabel* modelCaption_ = nullptr;
    QComboBox* size_ = nullptr;
    QCheckBox* animations_ = nullptr;
    StyledLabel* reduceMotionNote_ = nullptr;
    QWidget* assetError_ = nullptr;
    StyledLabel* assetErrorText_ = nullptr;
    StyledLabel* footer_ = nullptr;
    CompanionVoiceSettings* voice_ = nullptr;
    ChangeNotifier::Subscription preferencesChanges_;
    ChangeNotifier::Subscription privateModeChanges_;
};

}  // namespace korvel
