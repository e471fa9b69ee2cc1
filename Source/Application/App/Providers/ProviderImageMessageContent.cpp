// The content parts of a Client message with images.
#include <set>

#include "KORVELCore/Foundation/Base64.h"
#include "KORVELPlatform/Cancellation.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderImagePayload.h"

namespace korvel {

namespace {

constexpr const char* beyondLimits = "The image payload exceeds this Client's request limits.";
constexpr const char* invalidFormat = "The image payload has an invalid format or size.";

void throwIfCancelled(const std::stop_token& token) {
    if (token.stop_requested()) throw CancellationError();
}

}  // namespace

// Without images the content is the plain prompt string. Otherwise it is an array holding the
// prompt, then a text label and a data URL for each image, so two images give five parts.
JSON ProviderImagePayload::messageContent(const std::string& prompt, const std::vector<ProviderImagePayload>& images,
                                          const std::stop_token& token) {
    throwIfCancelled(token);
    std::set<UUID> distinct;
    std::uint64_t total = 0;
    for (const ProviderImagePayload& image : images) {
        distinct.insert(image.attachmentID);
        total += image.bytes.size();  // a vector's size never nears 2^64 bytes
    }
    // The whole list is judged before any Base64 work starts. The total counts raw image bytes;
    // Base64 makes them about a third longer in the message.
    if (images.size() > maximumImageCount || distinct.size() != images.size() || total > maximumAggregateBytes) {
        throw ProviderClientError::invalid(beyondLimits);
    }
    if (images.empty()) return JSON(prompt);

    JSON content = JSON::array();
    content.push_back({{"type", "text"}, {"text", prompt}});
    std::size_t number = 0;
    for (const ProviderImagePayload& image : images) {
        throwIfCancelled(token);
        ++number;
        // Limiting the type to these two strings also lets mediaType go into the data URL as it
        // stands.
        if ((image.mediaType != "image/jpeg" && image.mediaType != "image/png") || image.bytes.empty() ||
            image.bytes.size() > maximumImageBytes) {
            throw ProviderClientError::invalid(invalidFormat);
        }
        // The limit counts bytes, not characters. A name that is too long gives way to the
        // attachment ID rather than being cut, which could split a UTF-8 character.
        const std::string label = image.displayName.size() <= maximumLabelBytes ? image.displayName : image.attachmentID.uuidString();
        content.push_back({{"type", "text"}, {"text", "Image " + std::to_string(number) + ": " + label}});
        content.push_back({{"type", "image_url"},
                           {"image_url", {{"url", "data:" + image.mediaType + ";base64," + base64Encoded(image.bytes)}, {"detail", "auto"}}}});
    }
    throwIfCancelled(token);
    return content;
}

}  // namespace korvel
