#pragma once

#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Application/Settings/InstalledModelsPresentation.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace korvel {

class AlertPresenter;
class ComposerPopUpButton;
class InstalledModelSummaryView;
class KORVELAlertPresenting;
class SettingsSectionCard;

// The Models tab of the Models page ("installed-models-settings"):
//  - the card "Local model verification" (only with a verification action): "Local model
//    verification pending" while the set-up deferred it, and "Verify Local Model…"
//    ("settings-verify-local-model");
//  - with no installed model, the card "installed-models-empty" with "Open Model Catalogue"
//    ("open-model-catalogue-from-models");
//  - otherwise the cards "Session Default" ("default-model-picker"), "Fallback Model"
//    ("fallback-model-picker"), both pop-ups at most 520 wide, and "Installed models"
//    ("installed-models-summary") with one summary per installed model, a line between them.
// "Remove…" asks through the alerts given (its own AlertPresenter when none): "Cancel" is the
// default and Escape button, so only the destructive button removes. Everything redraws in place
// when the presentation tells it; summaries are rebuilt only when the installed list changes.
// Main thread only.
class InstalledModelsTab final : public QWidget {
    Q_OBJECT

public:
    InstalledModelsTab(std::unique_ptr<InstalledModelsPresentation> presentation, KORVELAlertPresenting* alerts, QWidget* parent = nullptr);
    ~InstalledModelsTab() override;

    InstalledModelsPresentation& presentation() { return *presentation_; }
    ComposerPopUpButton* defaultPicker() const { return defaultPicker_; }
    ComposerPopUpButton* fallbackPicker() const { return fallbackPicker_; }
    // The summary of an installed model; none for another id.
    QWidget* summary(const std::string& modelID) const;

    // Shows the confirmation of the pending removal, if any, and acts on the answer.
    void presentPendingRemoval();

signals:
    // "Open Model Catalogue" was pressed.
    void catalogueRequested();

private:
    void refresh();
    void rebuildSummaries(const std::vector<InstalledModelsPresentation::Summary>& summaries);

    std::unique_ptr<InstalledModelsPresentation> presentation_;
    std::unique_ptr<AlertPresenter> ownAlerts_;
    KORVELAlertPresenting* alerts_ = nullptr;
    SettingsSectionCard* verificationCard_ = nullptr;
    QWidget* pendingRow_ = nullptr;
    SettingsSectionCard* emptyCard_ = nullptr;
    SettingsSectionCard* defaultCard_ = nullptr;
    SettingsSectionCard* fallbackCard_ = nullptr;
    SettingsSectionCard* installedCard_ = nullptr;
    ComposerPopUpButton* defaultPicker_ = nullptr;
    ComposerPopUpButton* fallbackPicker_ = nullptr;
    QVBoxLayout* summaryList_ = nullptr;
    std::vector<std::string> summaryIDs_;
    std::vector<QWidget*> summaryItems_;
    std::map<std::string, InstalledModelSummaryView*> summaries_;
};

}  // namespace korvel
