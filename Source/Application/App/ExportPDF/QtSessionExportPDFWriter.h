#pragma once

#include <filesystem>
#include <string>

#include "Export/SessionExportPDFWriter.h"

namespace korvel {

// The Session export's PDF through Qt: QPdfWriter pages of 612 × 792 points without document
// title or creator, the system font at 10 points in near-black, each paragraph shaped, ordered
// and broken into lines by QTextLayout as it does by default (fontconfig supplies fallback fonts,
// and the embedded font subsets keep the text extractable). Each page takes whole lines, top to
// bottom, while they fit the text frame; no headers, footers or page numbers. The document is
// made in memory and then written atomically, so a file at the path is always complete. Runs on
// any thread while a QGuiApplication exists.
class QtSessionExportPDFWriter final : public SessionExportPDFWriter {
public:
    // The text frame on each page, in points from the page's top-left corner.
    struct Frame {
        double x = 54;
        double y = 54;
        double width = 504;
        double height = 684;
    };

    QtSessionExportPDFWriter() = default;
    explicit QtSessionExportPDFWriter(Frame frame) : frame_(frame) {}

    void writePDF(const std::string& text, const std::filesystem::path& path) const override;

private:
    Frame frame_{};
};

}  // namespace korvel
