#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

enum class KORVELModelInputModality { text, document, image, audio, video };
enum class KORVELMediaKind { image, audio, video, pdf };
enum class KORVELPDFProcessingMode { automatic, text, visual };  // "auto" is a C++ keyword

template <>
struct EnumCoding<KORVELModelInputModality> {
    using M = KORVELModelInputModality;
    static constexpr std::array<std::pair<M, std::string_view>, 5> cases{
        {{M::text, "text"}, {M::document, "document"}, {M::image, "image"}, {M::audio, "audio"}, {M::video, "video"}}};
};
template <>
struct EnumCoding<KORVELMediaKind> {
    using K = KORVELMediaKind;
    static constexpr std::array<std::pair<K, std::string_view>, 4> cases{
        {{K::image, "image"}, {K::audio, "audio"}, {K::video, "video"}, {K::pdf, "pdf"}}};
};
template <>
struct EnumCoding<KORVELPDFProcessingMode> {
    using P = KORVELPDFProcessingMode;
    static constexpr std::array<std::pair<P, std::string_view>, 3> cases{
        {{P::automatic, "auto"}, {P::text, "text"}, {P::visual, "visual"}}};
};

KORVELModelInputModality inputModality(KORVELMediaKind kind);
// "Auto", "Text", "Visual".
std::string_view displayName(KORVELPDFProcessingMode mode);

// Measured properties of a medium; which fields belong to which kind is checked by `validate`.
struct KORVELMediaMetadata {
    std::optional<std::int64_t> pixelWidth;
    std::optional<std::int64_t> pixelHeight;
    std::optional<std::int64_t> durationMilliseconds;
    std::optional<double> sampleRateHz;
    std::optional<std::int64_t> channelCount;
    std::optional<double> nominalFrameRate;

    bool validate(KORVELMediaKind kind) const;

    friend bool operator==(const KORVELMediaMetadata&, const KORVELMediaMetadata&) = default;
};

JSON toJSON(const KORVELMediaMetadata& metadata);
void fromJSON(const JSON& json, KORVELMediaMetadata& out);

// Which pages of a PDF go to the model as text and which as page images (1-based, ascending).
struct KORVELPDFProcessingPlan {
    KORVELPDFProcessingMode mode = KORVELPDFProcessingMode::automatic;
    std::int64_t pageCount = 0;
    std::vector<std::int64_t> textPageNumbers;
    std::vector<std::int64_t> imagePageNumbers;

    // The most pages a plan is made for from a stored record. A plan lists its pages one by one,
    // and a record's page count is not to be trusted with that much memory; a PDF is read natively
    // only by a model whose context window (262,144 tokens, at least one a page) is far below it.
    static constexpr std::int64_t maximumPageCount = 1048576;

    bool validate() const;
    // One line for the composer, e.g. "Auto · Text: 8/10 pages · Images: 2/10 pages. …".
    std::string coverageDescription() const;
    // True when the text is present and not only white space.
    static bool hasSearchableText(const std::optional<std::string>& text);

    friend bool operator==(const KORVELPDFProcessingPlan&, const KORVELPDFProcessingPlan&) = default;
};

JSON toJSON(const KORVELPDFProcessingPlan& plan);
void fromJSON(const JSON& json, KORVELPDFProcessingPlan& out);

// One media item of a request: which managed file to open (relative to the Session's attachment
// store), what it is, and the exact size and digest it must have. Reading does not validate;
// both programs call `validate` before using one.
struct RuntimeMediaReference {
    UUID attachmentID;
    KORVELMediaKind kind = KORVELMediaKind::image;
    std::string managedRelativePath;
    std::string mediaType;
    std::uint64_t byteCount = 0;
    std::string sha256;
    KORVELMediaMetadata metadata;
    std::optional<KORVELPDFProcessingPlan> pdfProcessingPlan;

    bool validate() const;

    friend bool operator==(const RuntimeMediaReference&, const RuntimeMediaReference&) = default;
};

JSON toJSON(const RuntimeMediaReference& reference);
void fromJSON(const JSON& json, RuntimeMediaReference& out);

// The one model that reads PDFs natively.
struct KORVELNativePDFPolicy {
    static const std::string modelID;
    static const std::string revision;
    static bool supports(std::string_view modelID, std::string_view modelRevision);
};

struct KORVELRect {
    double x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const KORVELRect&, const KORVELRect&) = default;
};

// A square picture of side `dimension` cut into equal square cells, one per image, filled row by
// row from the top (y grows upwards).
struct KORVELVisualContactSheetLayout {
    std::int64_t imageCount = 0;
    double dimension = 0;
    std::int64_t columnCount = 0;

    // Nothing for fewer than one image or a side that is not finite and positive.
    static std::optional<KORVELVisualContactSheetLayout> make(std::int64_t imageCount, double dimension);

    std::int64_t rowCount() const;
    double cellSize() const;
    std::optional<KORVELRect> cellFrame(std::int64_t index) const;
    // The source scaled to touch two opposite sides of its cell, centred in it.
    std::optional<KORVELRect> fittedFrame(const KORVELRect& sourceExtent, std::int64_t index) const;

    friend bool operator==(const KORVELVisualContactSheetLayout&, const KORVELVisualContactSheetLayout&) = default;
};

}  // namespace korvel
