/*
 * Builds the first-run form and lets it be accepted only when every tick is in place. Each
 * checkbox writes its value into `state_` and then calls `refresh()`, which works out the accept
 * button from that state and not from the widgets. "View" goes through `present()`, which keeps at
 * most one sheet open and clears its own bookkeeping when the sheet finishes. Accepting and
 * quitting only call the callbacks handed in at construction.
 */
#include "Views/Legal/KORVELFirstRunAgreementView.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "Application/KORVELConsentPolicy.h"
#include "Views/Appearance/KORVELApplicationBrandMark.h"
#include "Views/Legal/KORVELConsentDocumentSheet.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/ThemedPanel.h"
#include "Views/Shell/WrappingCheckBox.h"

namespace korvel {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

}  // namespace

KORVELFirstRunAgreementView::KORVELFirstRunAgreementView(KORVELFirstRunConsentCoordinator& consent, std::function<void()> accept,
                                                         std::function<void()> quit, QWidget* parent)
    : QWidget(parent), consent_(consent), acceptAction_(std::move(accept)), quitAction_(std::move(quit)) {
    setObjectName("first-run-agreement");
    setFixedWidth(fixedWidth);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(26, 26, 26, 26);
    stack->setSpacing(18);

    stack->addWidget(new KORVELApplicationBrandMark(46, KORVELTextStyle::title3, true, true), 0, Qt::AlignLeft);
    stack->addWidget(new StyledLabel(tr("Before you begin"), KORVELTextStyle::title, KORVELFontWeight::bold));
    auto* intro = new StyledLabel(tr("Please review and confirm the following. All three confirmations are required to use KORVEL."),
                                  KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::secondary);
    intro->setWordWrap(true);
    stack->addWidget(intro);

    auto* panel = new ThemedPanel;
    panel->setObjectName("first-run-confirmations");
    auto* confirmations = new QVBoxLayout(panel);
    confirmations->setContentsMargins(16, 16, 16, 16);
    confirmations->setSpacing(14);
    // The rows follow the policy's list, the same list `allRequirementsConfirmed()` tests against,
    // so a document added there gains both a row and a condition.
    for (const auto& document : KORVELConsentPolicy::requiredDocuments()) {
        auto* row = new QVBoxLayout;
        row->setSpacing(6);
        auto* line = new QHBoxLayout;
        line->setSpacing(10);
        auto* heading = new StyledLabel(qt(AgreementState::headingText(document)), KORVELTextStyle::headline);
        heading->setWordWrap(true);
        line->addWidget(heading, 1);
        auto* view = new QPushButton(tr("View"));
        view->setObjectName(qt(AgreementState::viewIdentifier(document)));
        view->setAccessibleName(qt(AgreementState::viewAccessibilityName(document)));
        // Within a dialog, a focused auto-default button takes over as the default one, so Return
        // would press it instead of "Accept and Continue".
        view->setAutoDefault(false);
        // `document` is captured by value because the handler runs long after the loop; the copy
        // does not depend on how long the policy's list lives.
        connect(view, &QPushButton::clicked, this, [this, document] { present(document); });
        line->addWidget(view);
        row->addLayout(line);
        auto* wrapping = new WrappingCheckBox(qt(AgreementState::checkboxLabel(document)));
        auto* checkbox = wrapping->checkBox();
        checkbox->setObjectName(qt(AgreementState::checkboxIdentifier(document)));
        connect(checkbox, &QCheckBox::toggled, this, [this, document](bool ticked) {
            // The state has to change before `refresh()`, which reads it; the other way round the
            // button would lag one click behind.
            state_.setDocumentAccepted(document, ticked);
            refresh();
        });
        row->addWidget(wrapping);
        confirmations->addLayout(row);
        // These pointers are for lookup only: the widgets belong to the Qt parent tree. The maps
        // are keyed by document id, so two documents sharing an id would leave only the later one
        // findable.
        documentCheckboxes_[document.id] = checkbox;
        viewButtons_[document.id] = view;
    }
    confirmations->addWidget(divider());
    auto* ageRow = new WrappingCheckBox(qt(AgreementState::ageConfirmationLabel(KORVELConsentPolicy::minimumAgeYears)));
    age_ = ageRow->checkBox();
    age_->setObjectName("first-run-age-checkbox");
    connect(age_, &QCheckBox::toggled, this, [this](bool ticked) {
        state_.confirmedMinimumAge = ticked;
        refresh();
    });
    confirmations->addWidget(ageRow);
    stack->addWidget(panel);

    auto* buttons = new QHBoxLayout;
    quit_ = new QPushButton(tr("Quit KORVEL"));
    quit_->setObjectName("first-run-quit");
    quit_->setAutoDefault(false);
    connect(quit_, &QPushButton::clicked, this, [this] {
        if (quitAction_) quitAction_();
    });
    buttons->addWidget(quit_);
    buttons->addStretch(1);
    accept_ = new QPushButton(tr("Accept and Continue"));
    accept_->setObjectName("first-run-accept");
    accept_->setDefault(true);
    connect(accept_, &QPushButton::clicked, this, [this] {
        // The condition is tested again here and not left to the button's enabled state alone. An
        // empty callback makes the click do nothing.
        if (allRequirementsConfirmed() && acceptAction_) acceptAction_();
    });
    buttons->addWidget(accept_);
    stack->addLayout(buttons);
    // A new button starts enabled, so this call is what disables "Accept and Continue" on a fresh
    // form. It must come after `accept_` is created, since `refresh()` dereferences it.
    refresh();
}

bool KORVELFirstRunAgreementView::allRequirementsConfirmed() const {
    return state_.allRequirementsConfirmed(KORVELConsentPolicy::requiredDocuments());
}

// Gives null for an id that has no row, so callers must test the result.
QCheckBox* KORVELFirstRunAgreementView::documentCheckbox(const std::string& documentID) const {
    const auto found = documentCheckboxes_.find(documentID);
    return found == documentCheckboxes_.end() ? nullptr : found->second;
}

QPushButton* KORVELFirstRunAgreementView::viewButton(const std::string& documentID) const {
    const auto found = viewButtons_.find(documentID);
    return found == viewButtons_.end() ? nullptr : found->second;
}

// `open()` returns at once, so `sheet_` stays set for as long as the sheet is up, and a further
// call in that time is ignored.
void KORVELFirstRunAgreementView::present(const KORVELConsentDocument& document) {
    if (sheet_ != nullptr) return;
    state_.presentedDocument = document;
    // The digest is checked now, as the sheet is built.
    sheet_ = new KORVELConsentDocumentSheet(document, this);
    // The sheet deletes itself once closed, so the handler below has to null `sheet_`; otherwise
    // `presentedSheet()` would hand out a dangling pointer and later "View" clicks would be
    // refused.
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet_, &QDialog::finished, this, [this] {
        state_.presentedDocument.reset();
        sheet_ = nullptr;
    });
    sheet_->open();
}

void KORVELFirstRunAgreementView::refresh() { accept_->setEnabled(allRequirementsConfirmed()); }

}  // namespace korvel
