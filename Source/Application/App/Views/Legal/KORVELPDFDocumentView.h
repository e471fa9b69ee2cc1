#pragma once

#include <QWidget>

#include <filesystem>
#include <optional>

class QPdfDocument;
class QPdfView;

namespace korvel {

// Shows one PDF file: every page in one vertical scroll, scaled to the view's width. A file that
// cannot be opened leaves the view empty. Setting the file it already shows does nothing.
// Main thread only.
class KORVELPDFDocumentView final : public QWidget {
    Q_OBJECT

public:
    explicit KORVELPDFDocumentView(const std::filesystem::path& url, QWidget* parent = nullptr);

    void setURL(const std::filesystem::path& url);
    // The file shown; none while the view is empty.
    const std::optional<std::filesystem::path>& shownURL() const { return shownURL_; }
    int pageCount() const;
    QPdfView* pdfView() const { return view_; }

private:
    QPdfDocument* document_;
    QPdfView* view_;
    std::optional<std::filesystem::path> shownURL_;
};

}  // namespace korvel
