#pragma once

#include <QDialog>

#include "Application/KORVELConsentDocument.h"

class QLabel;
class QPushButton;

namespace korvel {

class KORVELPDFDocumentView;

// The sheet that shows one packaged legal document over the agreement, modal to its window:
// a header with the title and version and "Done" (the default button, so Return closes it), then
// the PDF. The PDF's digest is checked when the sheet is built; a document that fails shows, in
// red, the integrity message naming the support contact instead. At least 640 × 560.
// Main thread only.
class KORVELConsentDocumentSheet final : public QDialog {
    Q_OBJECT

public:
    static constexpr int minimumWidth = 640;
    static constexpr int minimumHeight = 560;

    KORVELConsentDocumentSheet(KORVELConsentDocument document, QWidget* parent);

    const KORVELConsentDocument& document() const { return document_; }
    QLabel* headingLabel() const { return heading_; }
    QPushButton* doneButton() const { return done_; }
    // None when the document failed its check.
    KORVELPDFDocumentView* pdfView() const { return pdf_; }
    // None when the document is shown.
    QLabel* errorLabel() const { return error_; }

private:
    KORVELConsentDocument document_;
    QLabel* heading_;
    QPushButton* done_;
    KORVELPDFDocumentView* pdf_ = nullptr;
    QLabel* error_ = nullptr;
};

}  // namespace korvel
