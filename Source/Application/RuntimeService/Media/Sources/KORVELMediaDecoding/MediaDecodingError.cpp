/*
 * Builds the sentence that describes a MediaDecodingError: the kind picks the fixed opening and
 * the stored detail, if there is one, follows a colon.
 */
#include "KORVELMediaDecoding/MediaDecodingError.h"

namespace korvel::media {

namespace {
// The full stop is added here, so a detail should come without its own.
std::string withDetail(std::string text, const std::string& detail) {
    if (detail.empty()) return text + ".";
    return text + ": " + detail + ".";
}
}  // namespace

std::string MediaDecodingError::description() const {
    switch (kind_) {
    case Kind::unreadableFile:
        return withDetail("The media file could not be read", detail_);
    case Kind::unsupportedFormat:
        return withDetail("The media file is not in a supported format", detail_);
    case Kind::invalidData:
        return withDetail("The media file is damaged or incomplete", detail_);
    case Kind::tooLarge:
        return withDetail("The picture is too large to decode", detail_);
    case Kind::noVideoStream:
        // A detail passed with either missing-stream kind does not appear in the text.
        return "The media file contains no video.";
    case Kind::noAudioStream:
        return "The media file contains no audio.";
    case Kind::invalidOperation:
        return withDetail("The image operation is not possible", detail_);
    }
    // Reached only if `kind_` holds a value outside the enumerators; without a default case,
    // compilers can warn when a new kind lacks its text.
    return genericErrorDescription("KORVELMediaDecoding", "MediaDecodingError", static_cast<int>(kind_));
}

}  // namespace korvel::media
