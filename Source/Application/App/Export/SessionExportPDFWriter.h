#pragma once

#include <filesystem>
#include <string>

namespace korvel {

// Lays out the plain text of a Session export (SessionExportRenderers::plainText) onto US Letter
// pages and writes them to one PDF file. An empty text reads "Empty Session.". Throws
// KORVELSessionExportError: `cannotCreatePDF` when the file cannot be made or not all of its
// bytes could be written (a full disk; nothing is left at the path), `cannotPaginatePDF` when a
// page would take no text (the pages drawn so far stay on disk). Each call is independent; callers may call from any thread the implementation
// allows.
class SessionExportPDFWriter {
public:
    virtual ~SessionExportPDFWriter() = default;
    virtual void writePDF(const std::string& text, const std::filesystem::path& path) const = 0;
};

}  // namespace korvel
