/*
 * Converts the facts records to JSON and back, so that they can pass from the probe process to the
 * application. Field names must stay the same in both directions of a pair. Each reading function
 * fills a local record and moves it into `out` as its last step, so a throw leaves the caller's
 * record as it was. For PDFs the fields are also checked against one another.
 */
#include "Attachments/AttachmentContentFacts.h"

namespace korvel {

namespace {

DecodingError corrupted(std::string detail) { return DecodingError(DecodingError::Kind::dataCorrupted, std::move(detail)); }

}  // namespace

JSON toJSON(const PDFFacts& facts) {
    JSON texts = JSON::array();
    // An unreadable page is written as null rather than skipped, so a position in the list stays a
    // page number.
    for (const auto& text : facts.pageTexts) texts.push_back(text ? JSON(*text) : JSON(nullptr));
    return JSONObjectWriter()
        .field("opened", facts.opened)
        .field("encrypted", facts.encrypted)
        .field("pageCount", facts.pageCount)
        .field("pageTexts", texts)
        .field("textLimitExceeded", facts.textLimitExceeded)
        .take();
}

void fromJSON(const JSON& json, PDFFacts& out) {
    const JSONObjectReader reader(json);
    PDFFacts facts;
    facts.opened = reader.required<bool>("opened");
    facts.encrypted = reader.required<bool>("encrypted");
    facts.pageCount = reader.required<std::int64_t>("pageCount");
    facts.textLimitExceeded = reader.required<bool>("textLimitExceeded");
    const JSON* texts = reader.find("pageTexts");
    // A missing key and a value of another type end in the same error, so the loop below can rely
    // on an array.
    if (texts == nullptr || !texts->is_array()) throw corrupted("pageTexts is not an array");
    for (const auto& text : *texts) {
        if (text.is_null()) {
            facts.pageTexts.emplace_back();
        } else if (text.is_string()) {
            facts.pageTexts.emplace_back(text.get<std::string>());
        } else {
            throw corrupted("a page text is neither text nor null");
        }
    }
    // Null may stand in the last place only. Writing `i + 1 < size` instead of `i < size - 1`
    // matters for an empty list, where the unsigned subtraction would wrap around.
    for (std::size_t i = 0; i + 1 < facts.pageTexts.size(); ++i) {
        if (!facts.pageTexts[i]) throw corrupted("page texts continue after an unreadable page");
    }
    const auto count = static_cast<std::int64_t>(facts.pageTexts.size());
    // In these states the probe hands over no page text, so a single entry already contradicts the
    // other fields.
    if (!facts.opened || facts.encrypted || facts.pageCount <= 0 || facts.textLimitExceeded) {
        if (count != 0) throw corrupted("page texts of a document whose pages were not read");
    } else {
        const bool endsAtUnreadablePage = count > 0 && !facts.pageTexts.back();
        // For 5 pages, 5 texts pass, and so do 3 entries of which the last is null. Three texts
        // without a null are refused because nothing explains the missing pages, and 6 entries are
        // refused in any case. An empty list for a document with pages fails too.
        if (count > facts.pageCount || (count < facts.pageCount && !endsAtUnreadablePage)) {
            throw corrupted("the page texts do not fit the page count");
        }
    }
    out = std::move(facts);
}

JSON toJSON(const AudioFacts& facts) {
    return JSONObjectWriter()
        .optional("decodeError", facts.decodeError)
        .field("sampleRateHz", facts.sampleRateHz)
        .field("channelCount", facts.channelCount)
        .optional("lengthInFrames", facts.lengthInFrames)
        .take();
}

void fromJSON(const JSON& json, AudioFacts& out) {
    const JSONObjectReader reader(json);
    AudioFacts facts;
    facts.decodeError = reader.optional<std::string>("decodeError");
    facts.sampleRateHz = reader.required<double>("sampleRateHz");
    facts.channelCount = reader.required<std::int64_t>("channelCount");
    facts.lengthInFrames = reader.optional<std::int64_t>("lengthInFrames");
    out = std::move(facts);
}

JSON toJSON(const VideoFacts& facts) {
    return JSONObjectWriter()
        .optional("decodeError", facts.decodeError)
        .field("hasVideoTrack", facts.hasVideoTrack)
        .field("pixelWidth", facts.pixelWidth)
        .field("pixelHeight", facts.pixelHeight)
        .field("transformA", facts.transformA)
        .field("transformB", facts.transformB)
        .field("transformC", facts.transformC)
        .field("transformD", facts.transformD)
        .field("nominalFrameRate", facts.nominalFrameRate)
        .optional("durationSeconds", facts.durationSeconds)
        .take();
}

void fromJSON(const JSON& json, VideoFacts& out) {
    const JSONObjectReader reader(json);
    VideoFacts facts;
    facts.decodeError = reader.optional<std::string>("decodeError");
    facts.hasVideoTrack = reader.required<bool>("hasVideoTrack");
    facts.pixelWidth = reader.required<std::int64_t>("pixelWidth");
    facts.pixelHeight = reader.required<std::int64_t>("pixelHeight");
    facts.transformA = reader.required<double>("transformA");
    facts.transformB = reader.required<double>("transformB");
    facts.transformC = reader.required<double>("transformC");
    facts.transformD = reader.required<double>("transformD");
    facts.nominalFrameRate = reader.required<double>("nominalFrameRate");
    facts.durationSeconds = reader.optional<double>("durationSeconds");
    out = std::move(facts);
}

}  // namespace korvel
