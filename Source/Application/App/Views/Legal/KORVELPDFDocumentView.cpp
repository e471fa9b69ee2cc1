/*
 * Wraps a Qt PDF document and its viewer, with `shownURL_` as the record of whether a file is
 * really on display; `pageCount()` relies on it.
 */
#include "Views/Legal/KORVELPDFDocumentView.h"

#include <QPdfDocument>
#include <QPdfView>
#include <QVBoxLayout>

namespace korvel {

KORVELPDFDocumentView::KORVELPDFDocumentView(const std::filesystem::path& url, QWidget* parent)
    : QWidget(parent), document_(new QPdfDocument(this)), view_(new QPdfView(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    view_->setPageMode(QPdfView::PageMode::MultiPage);
    view_->setZoomMode(QPdfView::ZoomMode::FitToWidth);
    setURL(url);
}

void KORVELPDFDocumentView::setURL(const std::filesystem::path& url) {
    if (shownURL_ && *shownURL_ == url) return;
    // Cleared before loading, so a failed load counts as nothing shown and the same path can be
    // tried again.
    shownURL_.reset();
    // The viewer lets go of the document before it is closed and reloaded.
    view_->setDocument(nullptr);
    document_->close();
    if (document_->load(QString::fromStdString(url.string())) != QPdfDocument::Error::None) return;
    view_->setDocument(document_);
    shownURL_ = url;
}

int KORVELPDFDocumentView::pageCount() const { return shownURL_ ? document_->pageCount() : 0; }

}  // namespace korvel
