/*
 * Opens PDF bytes with poppler and gives out page texts, media boxes and rendered pixels in the
 * package's own types. open copies the bytes, loads the document and wraps it in a State that
 * keeps poppler's types out of the header. The page methods go through State::page, which checks
 * the index and creates a fresh page object for that one call. A missing page therefore ends as
 * nullopt in each of them, with no page kept between calls.
 */
#include "KORVELPDF/PDFDocument.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

namespace korvel::pdf {

namespace {

void ignoreDiagnostic(const std::string&, void*) {}

// Poppler has one error function for the whole process, while documents may be opened on several
// threads. call_once sets it a single time and makes the other threads wait until it is set.
void silencePoppler() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(ignoreDiagnostic, nullptr); });
}

}  // namespace

struct PDFDocument::State {
    std::unique_ptr<poppler::document> document;

    // The index is compared as a 64-bit value before it is narrowed to int; casting first could
    // turn a huge index into a valid one. The caller owns the page that create_page returns.
    std::unique_ptr<poppler::page> page(std::int64_t index) const {
        if (index < 0 || index >= document->pages()) return nullptr;
        return std::unique_ptr<poppler::page>(document->create_page(static_cast<int>(index)));
    }
};

PDFDocument::PDFDocument(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Destructor and moves are defaulted here, where State is complete, because unique_ptr must be
// able to delete it. A moved-from document has a null state_, so it may only be destroyed or
// assigned to.
PDFDocument::~PDFDocument() = default;
PDFDocument::PDFDocument(PDFDocument&&) noexcept = default;
PDFDocument& PDFDocument::operator=(PDFDocument&&) noexcept = default;

std::optional<PDFDocument> PDFDocument::open(std::span<const std::uint8_t> bytes) {
    silencePoppler();
    // Input longer than an int can count is turned away before it is copied.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    // Poppler takes the vector over (it swaps it in), so the document owns its bytes.
    poppler::byte_array data(bytes.begin(), bytes.end());
    auto state = std::make_unique<State>();
    state->document.reset(poppler::document::load_from_data(&data));
    if (!state->document) return std::nullopt;
    return PDFDocument(std::move(state));
}

bool PDFDocument::isEncrypted() const { return state_->document->is_encrypted() || state_->document->is_locked(); }

std::int64_t PDFDocument::pageCount() const { return state_->document->pages(); }

std::optional<std::string> PDFDocument::pageText(std::int64_t index) const {
    const std::unique_ptr<poppler::page> page = state_->page(index);
    if (!page) return std::nullopt;
    const poppler::byte_array utf8 = page->text().to_utf8();
    std::string text(utf8.begin(), utf8.end());
    // Poppler ends every page's text with a form feed, its page separator: not the page's text.
    if (!text.empty() && text.back() == '\f') text.pop_back();
    return text;
}

std::optional<PDFBox> PDFDocument::mediaBox(std::int64_t index) const {
    const std::unique_ptr<poppler::page> page = state_->page(index);
    if (!page) return std::nullopt;
    const poppler::rectf box = page->page_rect(poppler::media_box);
    return PDFBox{box.x(), box.y(), box.width(), box.height()};
}

std::optional<PDFBitmap> PDFDocument::render(std::int64_t index, double scale, std::int64_t width, std::int64_t height) const {
    const std::unique_ptr<poppler::page> page = state_->page(index);
    // With both sides at most INT_MAX, the casts to int in the render call lose nothing.
    if (!page || width < 1 || height < 1 || width > INT_MAX || height > INT_MAX) return std::nullopt;
    poppler::page_renderer renderer;
    renderer.set_paper_color(0xFFFFFFFF);
    renderer.set_image_format(poppler::image::format_argb32);
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    // A PDF point is 1/72 inch, so scale 1 draws one pixel per point. Scale 2 gives 144 dpi, and a
    // page 100 points wide becomes 200 pixels wide.
    const double dpi = 72.0 * scale;
    const poppler::image image =
        renderer.render_page(page.get(), dpi, dpi, 0, 0, static_cast<int>(width), static_cast<int>(height));
    if (!image.is_valid() || image.format() != poppler::image::format_argb32) return std::nullopt;

    // Filling with 255 makes the area beyond the page white and sets the fourth byte of each pixel
    // in one go, so the copy loop writes only the three colour bytes.
    PDFBitmap bitmap{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 4), 255)};
    // Only the part that both the image and the bitmap cover is copied, since poppler's image need
    // not have the requested size.
    const std::int64_t rows = std::min<std::int64_t>(height, image.height());
    const std::int64_t columns = std::min<std::int64_t>(width, image.width());
    for (std::int64_t y = 0; y < rows; ++y) {
        // Native-endian 0xAARRGGBB words: B, G, R, A in memory; the paper is opaque.
        const auto* in = reinterpret_cast<const std::uint8_t*>(image.const_data() + y * image.bytes_per_row());
        // Output rows are packed at width × 4 bytes, while input rows advance by bytes_per_row,
        // which may include padding.
        std::uint8_t* out = bitmap.pixels.data() + y * width * 4;
        for (std::int64_t x = 0; x < columns; ++x) {
            // Red and blue trade places: the source has blue first, the bitmap has red first.
            out[x * 4 + 0] = in[x * 4 + 2];
            out[x * 4 + 1] = in[x * 4 + 1];
            out[x * 4 + 2] = in[x * 4 + 0];
        }
    }
    return bitmap;
}

}  // namespace korvel::pdf
