#pragma once

#include <QWidget>

#include <functional>

#include "Application/KORVELConsentDocument.h"

class QLabel;
class QPushButton;

namespace korvel {

class KORVELPDFDocumentView;
class StyledLabel;

// The content of a legal document window: a header with the document's title and "Done" (the
// default button, so Return closes), a divider, then the packaged PDF when it passes its digest
// check, else the placeholder "Document unavailable" telling the user not to rely on the copy.
// The check runs when the view is built. At least 760 × 620. Main thread only.
class KORVELLegalPDFWindowView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int minimumWidth = 760;
    static constexpr int minimumHeight = 620;

    // "The packaged document failed its integrity check. Do not rely on this copy; contact" + " " +
    // the support contact + ".".
    static std::string unavailableDescription();

    KORVELLegalPDFWindowView(QString title, KORVELConsentDocument document, std::function<void()> close, QWidget* parent = nullptr);

    const KORVELConsentDocument& document() const { return document_; }
    QPushButton* doneButton() const { return done_; }
    // None when the document failed its check.
    KORVELPDFDocumentView* pdfView() const { return pdf_; }
    // None when the document is shown.
    QWidget* placeholder() const { return placeholder_; }

private:
    KORVELConsentDocument document_;
    QPushButton* done_ = nullptr;
    KORVELPDFDocumentView* pdf_ = nullptr;
    QWidget* placeholder_ = nullptr;
};

}  // namespace korvel
