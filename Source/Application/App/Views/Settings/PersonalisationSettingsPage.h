#pragma once

#include <QFrame>
#include <QWidget>

#include <memory>

#include "KORVELPlatform/UserDefaults.h"

class QLineEdit;
class QToolButton;

namespace korvel {

class KORVELPersonalisationPreferences;
class SettingsViewState;

// The Personalisation page: "User Friendly Name" with its info button
// ("personalisation-user-friendly-name-info"), which toggles a popup 340 wide explaining the
// name, and the field "personalisation-user-friendly-name" bound to the preferences' friendly
// name: every edit is stored in its draft form at once and the field shows that form, the caret
// kept; a change made elsewhere shows at once. Main thread only; what it is given must outlive it.
class PersonalisationSettingsPage final : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* infoTitle = "How would you like to be called?";

    // `defaults` is the store the preferences write to; its changes of the name key are heard.
    PersonalisationSettingsPage(KORVELPersonalisationPreferences& preferences, std::shared_ptr<UserDefaults> defaults, SettingsViewState& state,
                                QWidget* parent = nullptr);
    ~PersonalisationSettingsPage() override;

    QLineEdit* field() const { return field_; }
    QToolButton* infoButton() const { return info_; }
    // The popup while shown, else none.
    QFrame* infoPopup() const { return popup_; }

private:
    void showStored();
    void toggleInfo();
    void showInfo(bool shown);

    KORVELPersonalisationPreferences& preferences_;
    SettingsViewState& state_;
    QLineEdit* field_ = nullptr;
    QToolButton* info_ = nullptr;
    QFrame* popup_ = nullptr;
    std::shared_ptr<UserDefaults> defaults_;
    UserDefaults::Observation changes_;
};

}  // namespace korvel
