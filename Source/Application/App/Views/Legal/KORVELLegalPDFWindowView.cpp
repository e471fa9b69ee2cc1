/*
 * Shows one packaged legal document in its own window, or a notice that it cannot be relied on.
 * The constructor adds the shared header, then asks the consent policy for the document's file: a
 * result leads to the PDF view, no result to the placeholder. The choice is made once and does not
 * change during the view's life.
 */
#include "Views/Legal/KORVELLegalPDFWindowView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Application/KORVELConsentPolicy.h"
#include "Views/Legal/KORVELLegalWindowHeader.h"
#include "Views/Legal/KORVELPDFDocumentView.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

std::string KORVELLegalPDFWindowView::unavailableDescription() {
    return "The packaged document failed its integrity check. Do not rely on this copy; contact " +
           KORVELConsentPolicy::supportContact() + ".";
}

KORVELLegalPDFWindowView::KORVELLegalPDFWindowView(QString title, KORVELConsentDocument document, std::function<void()> close,
                                                   QWidget* parent)
    : QWidget(parent), document_(std::move(document)) {
    // Reads the member `document_`, because the parameter of nearly the same name has already been
    // moved from.
    setObjectName("legal-document-" + QString::fromStdString(document_.id));
    setMinimumSize(minimumWidth, minimumHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The layout must already belong to this widget here: the header finds its parent widget
    // through it to install the filter for Return and Escape.
    done_ = addLegalWindowHeader(*layout, title, std::move(close));

    if (const auto url = KORVELConsentPolicy::bundledDocumentURL(document_)) {
        pdf_ = new KORVELPDFDocumentView(*url, this);
        pdf_->setObjectName("legal-document-pdf");
        layout->addWidget(pdf_, 1);
        // Leaving here keeps `pdf_` and `placeholder_` exclusive: exactly one of them is non-null
        // after construction.
        return;
    }
    placeholder_ = new QWidget(this);
    placeholder_->setObjectName("legal-document-unavailable");
    auto* column = new QVBoxLayout(placeholder_);
    column->setContentsMargins(40, 40, 40, 40);
    column->setSpacing(10);
    column->addStretch(1);
    auto* icon = new QLabel(placeholder_);
    SymbolIcon::assign(*icon, "exclamationmark.triangle", 40);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    auto* heading = new StyledLabel(tr("Document unavailable"), KORVELTextStyle::title3, KORVELFontWeight::semibold);
    heading->setObjectName("legal-document-unavailable-title");
    heading->setAlignment(Qt::AlignHCenter);
    column->addWidget(heading);
    auto* description = new StyledLabel(QString::fromStdString(unavailableDescription()), KORVELTextStyle::body, std::nullopt,
                                        StyledLabel::Tone::secondary);
    description->setObjectName("legal-document-unavailable-description");
    description->setAlignment(Qt::AlignHCenter);
    description->setWordWrap(true);
    column->addWidget(description);
    column->addStretch(1);
    layout->addWidget(placeholder_, 1);
}

}  // namespace korvel
