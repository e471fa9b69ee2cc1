/*
 * Holds the rules for media items: which metadata each kind must carry, how a PDF's pages are
 * divided between text and images, and when a reference may be used. Reading from JSON only fills
 * the fields; a reference's validate then checks its own path, size and digest and calls on the
 * metadata and the plan to check themselves. The contact sheet part is plain geometry, in which
 * the column count chosen by make decides every cell's size and place.
 */
#include "KORVELCore/Attachments/KORVELMedia.h"

#include <algorithm>
#include <cmath>

#include "KORVELCore/Catalogue/BrightArcPinnedModel.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel {

// A PDF counts as a document; the other kinds map to the modality of the same name.
KORVELModelInputModality inputModality(KORVELMediaKind kind) {
    switch (kind) {
        case KORVELMediaKind::image: return KORVELModelInputModality::image;
        case KORVELMediaKind::audio: return KORVELModelInputModality::audio;
        case KORVELMediaKind::video: return KORVELModelInputModality::video;
        case KORVELMediaKind::pdf: return KORVELModelInputModality::document;
    }
    return KORVELModelInputModality::document;
}

std::string_view displayName(KORVELPDFProcessingMode mode) {
    switch (mode) {
        case KORVELPDFProcessingMode::automatic: return "Auto";
        case KORVELPDFProcessingMode::text: return "Text";
        case KORVELPDFProcessingMode::visual: return "Visual";
    }
    return {};
}

// ---- Metadata -----------------------------------------------------------------------------------

bool KORVELMediaMetadata::validate(KORVELMediaKind kind) const {
    // An absent value passes here, because presence is judged separately below. NaN, infinities,
    // zero and negative numbers fail.
    const auto positiveFinite = [](const std::optional<double>& value) {
        return !value || (std::isfinite(*value) && *value > 0);
    };
    // Range checks come first and apply to whatever is present, for every kind. A duration of 0 is
    // accepted, unlike a width, height or channel count of 0.
    if ((pixelWidth && *pixelWidth < 1) || (pixelHeight && *pixelHeight < 1) ||
        (durationMilliseconds && *durationMilliseconds < 0) || !positiveFinite(sampleRateHz) ||
        (channelCount && *channelCount < 1) || !positiveFinite(nominalFrameRate)) {
        return false;
    }
    // Present (true) or absent (false), in field order.
    const std::array<bool, 6> present{pixelWidth.has_value(),    pixelHeight.has_value(),  durationMilliseconds.has_value(),
                                      sampleRateHz.has_value(),  channelCount.has_value(), nominalFrameRate.has_value()};
    // The order must match the array above: width, height, duration, sample rate, channels, frame
    // rate.
    std::array<bool, 6> required{};
    switch (kind) {
        case KORVELMediaKind::image: required = {true, true, false, false, false, false}; break;
        case KORVELMediaKind::audio: required = {false, false, true, true, true, false}; break;
        case KORVELMediaKind::video: required = {true, true, true, false, false, true}; break;
        case KORVELMediaKind::pdf: required = {false, false, false, false, false, false}; break;
    }
    // Equality refuses surplus fields as well as missing ones: a video that also states a sample
    // rate fails, and so does a PDF with any of the six.
    return present == required;
}

JSON toJSON(const KORVELMediaMetadata& metadata) {
    return JSONObjectWriter()
        .optional("pixelWidth", metadata.pixelWidth)
        .optional("pixelHeight", metadata.pixelHeight)
        .optional("durationMilliseconds", metadata.durationMilliseconds)
        .optional("sampleRateHz", metadata.sampleRateHz)
        .optional("channelCount", metadata.channelCount)
        .optional("nominalFrameRate", metadata.nominalFrameRate)
        .take();
}

// Reads without validating; the output is assigned last, so a throw on the way leaves it
// unchanged.
void fromJSON(const JSON& json, KORVELMediaMetadata& out) {
    const JSONObjectReader reader(json);
    KORVELMediaMetadata metadata;
    reader.optional("pixelWidth", metadata.pixelWidth);
    reader.optional("pixelHeight", metadata.pixelHeight);
    reader.optional("durationMilliseconds", metadata.durationMilliseconds);
    reader.optional("sampleRateHz", metadata.sampleRateHz);
    reader.optional("channelCount", metadata.channelCount);
    reader.optional("nominalFrameRate", metadata.nominalFrameRate);
    out = metadata;
}

// ---- PDF plan -----------------------------------------------------------------------------------

namespace {
// Strict order also rules out duplicates, which the counting in the plan's validate relies on. An
// empty list passes.
bool strictlyAscendingWithin(const std::vector<std::int64_t>& pages, std::int64_t pageCount) {
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (pages[i] < 1 || pages[i] > pageCount) return false;
        if (i > 0 && pages[i] <= pages[i - 1]) return false;
    }
    return true;
}
}  // namespace

bool KORVELPDFProcessingPlan::validate() const {
    if (pageCount < 1) return false;
    const auto count = static_cast<std::uint64_t>(pageCount);
    // A list longer than the page count cannot be strictly ascending within it, so it is refused
    // without walking through it.
    if (textPageNumbers.size() > count || imagePageNumbers.size() > count) return false;
    if (!strictlyAscendingWithin(textPageNumbers, pageCount) || !strictlyAscendingWithin(imagePageNumbers, pageCount)) {
        return false;
    }
    switch (mode) {
        // Every page must be in exactly one list. With 4 pages, text 1, 3 and images 2, 4 share
        // nothing and add up to 4; text 1, 3 and images 3, 4 also add up to 4 but share page 3 and
        // fail. The intersection needs sorted input, which the check above has ensured.
        case KORVELPDFProcessingMode::automatic: {
            std::vector<std::int64_t> shared;
            std::set_intersection(textPageNumbers.begin(), textPageNumbers.end(), imagePageNumbers.begin(),
                                  imagePageNumbers.end(), std::back_inserter(shared));
            return shared.empty() && textPageNumbers.size() + imagePageNumbers.size() == count;
        }
        // Pages without text may be left out, but at least one text page is needed.
        case KORVELPDFProcessingMode::text: return imagePageNumbers.empty() && !textPageNumbers.empty();
        // As the numbers are distinct and in range, a full count means every page is present as an
        // image. Text pages may be any subset.
        case KORVELPDFProcessingMode::visual: return imagePageNumbers.size() == count;
    }
    return false;
}

// Works from the list sizes alone and does not validate, so the figures make sense only for a plan
// that passes validate.
std::string KORVELPDFProcessingPlan::coverageDescription() const {
    const auto t = static_cast<std::int64_t>(textPageNumbers.size());
    const auto i = static_cast<std::int64_t>(imagePageNumbers.size());
    const std::string p = std::to_string(pageCount);
    std::string text = std::string(displayName(mode)) + " \u00B7 Text: " + std::to_string(t) + "/" + p + " pages \u00B7 Images: " +
                       std::to_string(i) + "/" + p + " pages.";
    switch (mode) {
        case KORVELPDFProcessingMode::automatic:
            // When automatic mode sends all pages as images, nothing is left out and no warning is
            // added.
            if (t >= 1) text += " Figures and layout on text pages are excluded; choose Visual to include them.";
            break;
        case KORVELPDFProcessingMode::text:
            text += " All page images, figures and layout are excluded.";
            // With 10 pages of which 8 have text, this adds that 2 page(s) contribute nothing.
            if (pageCount != t) {
                text += " " + std::to_string(pageCount - t) + " page(s) have no searchable text and contribute no page content.";
            }
            break;
        case KORVELPDFProcessingMode::visual: text += " All page images and available searchable text are included."; break;
    }
    return text;
}

bool KORVELPDFProcessingPlan::hasSearchableText(const std::optional<std::string>& text) {
    return text && !unicode::isWhitespaceOnly(*text);
}

JSON toJSON(const KORVELPDFProcessingPlan& plan) {
    return JSONObjectWriter()
        .field("mode", plan.mode)
        .field("pageCount", plan.pageCount)
        .field("textPageNumbers", plan.textPageNumbers)
        .field("imagePageNumbers", plan.imagePageNumbers)
        .take();
}

void fromJSON(const JSON& json, KORVELPDFProcessingPlan& out) {
    const JSONObjectReader reader(json);
    KORVELPDFProcessingPlan plan;
    reader.required("mode", plan.mode);
    reader.required("pageCount", plan.pageCount);
    reader.required("textPageNumbers", plan.textPageNumbers);
    reader.required("imagePageNumbers", plan.imagePageNumbers);
    out = std::move(plan);
}

// ---- Reference ----------------------------------------------------------------------------------

bool RuntimeMediaReference::validate() const {
    const std::string_view path = managedRelativePath;
    const auto slash = path.find('/');
    // Exactly one slash is allowed, giving the shape of an identifier folder and a file name; a
    // nested path such as "a/b/c" is refused.
    if (slash == std::string_view::npos || path.find('/', slash + 1) != std::string_view::npos) return false;
    // Compared as text, so the folder must be spelled exactly as uuidString writes it, letter case
    // included.
    if (path.substr(0, slash) != attachmentID.uuidString()) return false;
    const std::string_view name = path.substr(slash + 1);
    // These names would point at the folder itself or its parent and not at a file.
    if (name.empty() || name == "." || name == "..") return false;
    if (path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
    if (unicode::isWhitespaceOnly(mediaType)) return false;
    // The same range the media verifier demands: at least 1 byte, and no more than a signed 64-bit
    // number can hold.
    if (byteCount < 1 || byteCount > static_cast<std::uint64_t>(INT64_MAX)) return false;
    if (!SHA256::isValidHex(sha256)) return false;
    if (!metadata.validate(kind)) return false;
    // Letter case is ignored, but nothing may follow the type: "application/pdf; x=1" fails.
    if (kind == KORVELMediaKind::pdf && unicode::lowercased(mediaType) != "application/pdf") return false;
    // A PDF may come without a plan. A plan on any other kind is refused, even if the plan itself
    // is sound.
    if (!pdfProcessingPlan) return true;
    return kind == KORVELMediaKind::pdf && pdfProcessingPlan->validate();
}

JSON toJSON(const RuntimeMediaReference& reference) {
    return JSONObjectWriter()
        .field("attachmentID", reference.attachmentID)
        .field("kind", reference.kind)
        .field("managedRelativePath", reference.managedRelativePath)
        .field("mediaType", reference.mediaType)
        .field("byteCount", reference.byteCount)
        .field("sha256", reference.sha256)
        .field("metadata", reference.metadata)
        .optional("pdfProcessingPlan", reference.pdfProcessingPlan)
        .take();
}

// Only the plan is read as optional. As with the plan and metadata, the result is moved out once
// all fields have been read.
void fromJSON(const JSON& json, RuntimeMediaReference& out) {
    const JSONObjectReader reader(json);
    RuntimeMediaReference reference;
    reader.required("attachmentID", reference.attachmentID);
    reader.required("kind", reference.kind);
    reader.required("managedRelativePath", reference.managedRelativePath);
    reader.required("mediaType", reference.mediaType);
    reader.required("byteCount", reference.byteCount);
    reader.required("sha256", reference.sha256);
    reader.required("metadata", reference.metadata);
    reader.optional("pdfProcessingPlan", reference.pdfProcessingPlan);
    out = std::move(reference);
}

// ---- Native PDF policy --------------------------------------------------------------------------

const std::string KORVELNativePDFPolicy::modelID = BrightArcPinnedModel::production().modelID;
// Filled during static initialisation, in the order written here. Initialisers in other source
// files must not rely on either string, because the order between files is not fixed.
const std::string KORVELNativePDFPolicy::revision = BrightArcPinnedModel::production().revision;

// Both must match exactly; the same model at another revision is not supported.
bool KORVELNativePDFPolicy::supports(std::string_view model, std::string_view modelRevision) {
    return model == modelID && modelRevision == revision;
}

// ---- Contact sheet ------------------------------------------------------------------------------

std::optional<KORVELVisualContactSheetLayout> KORVELVisualContactSheetLayout::make(std::int64_t imageCount, double dimension) {
    if (imageCount < 1 || !std::isfinite(dimension) || dimension <= 0) return std::nullopt;
    // The smallest column count whose square holds all images: 5 images give a root of about 2.24
    // and so 3 columns.
    const auto columns = static_cast<std::int64_t>(std::ceil(std::sqrt(static_cast<double>(imageCount))));
    return KORVELVisualContactSheetLayout{imageCount, dimension, columns};
}

// Division rounded up: 5 images in 3 columns give (5 + 2) / 3 = 2 rows. The column count must be
// at least 1, as make ensures.
std::int64_t KORVELVisualContactSheetLayout::rowCount() const { return (imageCount + columnCount - 1) / columnCount; }

// Dividing by columns alone is enough, since a layout from make has no more rows than columns;
// spare rows stay empty at the bottom.
double KORVELVisualContactSheetLayout::cellSize() const { return dimension / static_cast<double>(columnCount); }

// The row is counted from the top but y from the bottom, hence the subtraction. With 5 images on a
// side of 300, cells are 100 wide; index 3 is column 0, row 1, so y = 300 - 100 * 2 = 100.
std::optional<KORVELRect> KORVELVisualContactSheetLayout::cellFrame(std::int64_t index) const {
    if (index < 0 || index >= imageCount) return std::nullopt;
    const double side = cellSize();
    const auto column = static_cast<double>(index % columnCount);
    const auto row = static_cast<double>(index / columnCount);
    return KORVELRect{side * column, dimension - side * (row + 1), side, side};
}

std::optional<KORVELRect> KORVELVisualContactSheetLayout::fittedFrame(const KORVELRect& sourceExtent, std::int64_t index) const {
    // Only the size of the source matters, not its origin, and a negative width or height counts
    // by its magnitude.
    const double width = std::fabs(sourceExtent.width);
    const double height = std::fabs(sourceExtent.height);
    if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) return std::nullopt;
    const auto cell = cellFrame(index);
    if (!cell) return std::nullopt;
    // The smaller ratio keeps both sides inside the cell. A 400 by 200 source in a cell of 100 has
    // ratios 0.5 and 0.25, so it becomes 100 by 50 and is moved up by 25 to the centre. Sources
    // smaller than the cell are enlarged.
    const double scale = std::min(cell->height / height, cell->width / width);
    const double fittedWidth = width * scale;
    const double fittedHeight = height * scale;
    return KORVELRect{cell->x + (cell->width - fittedWidth) / 2, cell->y + (cell->height - fittedHeight) / 2, fittedWidth,
                      fittedHeight};
}

}  // namespace korvel
