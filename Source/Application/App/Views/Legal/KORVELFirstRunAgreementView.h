#pragma once

#include <QWidget>

#include <functional>
#include <map>
#include <string>

#include "Application/AgreementState.h"

class QCheckBox;
class QPushButton;

namespace korvel {

class KORVELConsentDocumentSheet;
class KORVELFirstRunConsentCoordinator;

// The content of the first-run agreement window: the brand mark, "Before you begin", one row per
// required document (heading, "View", its checkbox), the age confirmation, "Quit KORVEL" and
// "Accept and Continue", which is enabled only once everything is ticked. "View" opens the
// document's sheet, modal to this window; closing the sheet keeps the ticks. The view records
// nothing itself: accepting and quitting are the presenter's actions. 560 wide.
// Main thread only; the coordinator must outlive the view.
class KORVELFirstRunAgreementView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int fixedWidth = 560;

    KORVELFirstRunAgreementView(KORVELFirstRunConsentCoordinator& consent, std::function<void()> accept, std::function<void()> quit,
                                QWidget* parent = nullptr);

    const AgreementState& state() const { return state_; }
    bool allRequirementsConfirmed() const;

    QCheckBox* documentCheckbox(const std::string& documentID) const;
    QPushButton* viewButton(const std::string& documentID) const;
    QCheckBox* ageCheckbox() const { return age_; }
    QPushButton* acceptButton() const { return accept_; }
    QPushButton* quitButton() const { return quit_; }
    // The open sheet; none when no document is presented.
    KORVELConsentDocumentSheet* presentedSheet() const { return sheet_; }

    KORVELFirstRunConsentCoordinator& consent() const { return consent_; }

private:
    void present(const KORVELConsentDocument& document);
    void refresh();

    KORVELFirstRunConsentCoordinator& consent_;
    std::function<void()> acceptAction_;
    std::function<void()> quitAction_;
    AgreementState state_;
    std::map<std::string, QCheckBox*> documentCheckboxes_;
    std::map<std::string, QPushButton*> viewButtons_;
    QCheckBox* age_;
    QPushButton* accept_;
    QPushButton* quit_;
    KORVELConsentDocumentSheet* sheet_ = nullptr;
};

}  // namespace korvel
