#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvel::pdf {

// A page box in PDF points (1/72 inch), origin at the page's lower-left corner as the file sets it.
struct PDFBox {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const PDFBox&, const PDFBox&) = default;
};

// Rendered page pixels: width × height × 4 bytes, R, G, B then a fourth byte that is always 255,
// row 0 the top.
struct PDFBitmap {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// One PDF file opened from its bytes, for reading page texts and drawing pages. Both programs
// read PDFs through it, so the application's plan and the runtime agree on which pages have
// text. Owned by one caller and used from one thread at a time; independent documents may be used
// on different threads. Poppler's own diagnostics are silenced.
class PDFDocument final {
public:
    // The document, or nothing when the bytes are no PDF that can be opened (a document that
    // opens but is locked by a password is returned: see isEncrypted). The bytes are copied.
    static std::optional<PDFDocument> open(std::span<const std::uint8_t> bytes);

    ~PDFDocument();
    PDFDocument(PDFDocument&&) noexcept;
    PDFDocument& operator=(PDFDocument&&) noexcept;

    // Encrypted, or locked by a password: its pages are not to be read.
    bool isEncrypted() const;
    std::int64_t pageCount() const;

    // The page's text as UTF-8 in reading order (an empty string for a page without text),
    // without the form feed poppler closes a page with; nothing for an index outside the document.
    std::optional<std::string> pageText(std::int64_t index) const;
    // The page's media box; nothing for a missing page.
    std::optional<PDFBox> mediaBox(std::int64_t index) const;
    // The page drawn at 72 × `scale` dots per inch onto white, cut or padded with white to exactly
    // width × height pixels from its top-left corner. Nothing for a missing page or a failed
    // render. The caller bounds width × height.
    std::optional<PDFBitmap> render(std::int64_t index, double scale, std::int64_t width, std::int64_t height) const;

private:
    struct State;
    explicit PDFDocument(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace korvel::pdf
