/*
 * Builds a window-modal dialog that shows one consent document under a heading with a Done button.
 * The constructor does all the work: it asks the consent policy for the bundled file and puts
 * either a PDF view or an error text below the header. Done accepts the dialog in both cases.
 */
#include "Views/Legal/KORVELConsentDocumentSheet.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Application/AgreementState.h"
#include "Application/KORVELConsentPolicy.h"
#include "Views/Legal/KORVELPDFDocumentView.h"
#include "Views/Shell/StyledLabel.h"

namespace korvel {

// The body reads document_, since the parameter has been moved from. Widgets made without a parent
// get one when their layout is attached to the dialog.
KORVELConsentDocumentSheet::KORVELConsentDocumentSheet(KORVELConsentDocument document, QWidget* parent)
    : QDialog(parent), document_(std::move(document)) {
    setObjectName("first-run-document-sheet");
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QString::fromStdString(AgreementState::headingText(document_)));
    setMinimumSize(minimumWidth, minimumHeight);
    setSizeGripEnabled(true);
    // A window does not inherit its owner's colours; the sheet wears the agreement's.
    if (parent != nullptr) {
        setPalette(parent->palette());
        setFont(parent->font());
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(14, 14, 14, 14);
    heading_ = new StyledLabel(QString::fromStdString(AgreementState::headingText(document_)), KORVELTextStyle::headline);
    heading_->setObjectName("first-run-document-title");
    header->addWidget(heading_);
    // Takes up the spare width, which keeps the heading left and Done right.
    header->addStretch(1);
    done_ = new QPushButton(tr("Done"));
    done_->setObjectName("first-run-document-done");
    done_->setDefault(true);
    done_->setAutoDefault(true);
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    header->addWidget(done_);
    layout->addLayout(header);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    layout->addWidget(divider);

    // Without a URL from the policy no PDF view is created, and its integrity message is shown
    // instead.
    if (const auto url = KORVELConsentPolicy::bundledDocumentURL(document_)) {
        pdf_ = new KORVELPDFDocumentView(*url);
        pdf_->setObjectName("first-run-document-pdf");
        layout->addWidget(pdf_, 1);
    } else {
        auto* body = new QWidget;
        auto* bodyLayout = new QVBoxLayout(body);
        bodyLayout->setContentsMargins(24, 24, 24, 24);
        error_ = new QLabel(QString::fromStdString(KORVELConsentPolicy::integrityFailureMessage()));
        error_->setObjectName("first-run-document-error");
        // Keeps Qt from detecting markup in the message and rendering it as rich text.
        error_->setTextFormat(Qt::PlainText);
        error_->setWordWrap(true);
        // Changes a copy of the label's palette, so only its text colour differs.
        QPalette red = error_->palette();
        red.setColor(QPalette::WindowText, QColor(200, 30, 30));
        error_->setPalette(red);
        bodyLayout->addWidget(error_);
        // Holds the message at the top when the sheet is enlarged.
        bodyLayout->addStretch(1);
        layout->addWidget(body, 1);
    }
    done_->setFocus();
}

}  // namespace korvel
