/*
 * Decodes the current segment's tokens again on each call and returns what follows the text
 * already released. Its fields carry over between calls, so one generation must keep passing the
 * same growing list.
 */
#include "KORVELBrightArcNative/KORVELFlashSegmentDecoder.h"

#include "KORVELCore/StructuredOutput/KORVELFlashError.h"

namespace korvel::brightarc {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

}  // namespace

std::string KORVELFlashSegmentDecoder::append(std::span<const std::int32_t> tokens, bool final, const Decode& decode,
                                              bool atTokenLimit) {
    // An equal length is accepted, so the final call may repeat the previous list.
    if (tokens.size() < seenTokens) throw KORVELFlashError("nonmonotonic_detokenization");
    seenTokens = tokens.size();
    if (segmentStart > tokens.size()) throw KORVELFlashError("nonmonotonic_detokenization");

    KORVELDecodedText decoded = decode(tokens.subspan(segmentStart));
    if (decoded.incomplete) {
        if (!final) return {};
        if (!atTokenLimit || !decoded.text.ends_with(replacementCharacter)) throw KORVELFlashError("incomplete_generated_unicode");
        // The decoding writes one U+FFFD for the unfinished bytes at its end.
        decoded.text.resize(decoded.text.size() - replacementCharacter.size());
    }
    std::string& text = decoded.text;
    if (text.compare(0, segmentText.size(), segmentText) != 0) throw KORVELFlashError("nonmonotonic_detokenization");
    std::string delta = text.substr(segmentText.size());

    // Testing the total first keeps the subtraction from wrapping. With a limit of 10 and 8 bytes
    // released, 2 more pass and 3 throw.
    if (emittedBytes > maximumBytes || maximumBytes - emittedBytes < delta.size()) {
        throw KORVELFlashError("output_token_bytes_exceeded");
    }
    emittedBytes += delta.size();
    segmentText = std::move(text);

    if (!final && !tokens.empty() && segmentText.ends_with('\n')) {
        KORVELDecodedText alone = decode(tokens.last(1));
        // The last token stays as the new segment's first, and its lone text becomes the prefix to
        // skip, so its bytes are not released twice.
        if (!alone.incomplete && alone.text.find(replacementCharacter) == std::string::npos && segmentText.ends_with(alone.text)) {
            segmentStart = tokens.size() - 1;
            segmentText = std::move(alone.text);
        }
    }
    return delta;
}

KORVELFlashSegmentDecoder::Decode KORVELFlashSegmentDecoder::decoding(const KORVELTokenizer& tokenizer) {
    return [&tokenizer](std::span<const std::int32_t> ids) { return tokenizer.decodeReportingIncomplete(ids, false); };
}

}  // namespace korvel::brightarc
