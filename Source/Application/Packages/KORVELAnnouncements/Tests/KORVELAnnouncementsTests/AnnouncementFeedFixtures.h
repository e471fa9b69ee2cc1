#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/Base64.h"
#include "KORVELCore/Foundation/JSONReader.h"

namespace korvel::test {

inline const std::string publishedAtText = "2025-01-01T00:00:00Z";
inline const std::string digestText(64, 'a');
inline const std::string imagePath = "/media/" + digestText + ".png";

// The smallest item the decoder takes.
inline JSON minimalItem(std::string id = "a", std::int64_t revision = 1) {
    return {{"id", std::move(id)}, {"revision", revision}, {"publishedAt", publishedAtText}, {"title", "Hello"}};
}

inline JSON imageMedia() {
    return {{"path", imagePath}, {"mimeType", "image/png"}, {"byteLength", 10}, {"sha256", digestText}};
}

inline std::string signatureValue(std::size_t bytes = 64) {
    return base64Encoded(std::vector<std::uint8_t>(bytes, 7));
}

inline JSON signatureObject() { return {{"algorithm", "Ed25519"}, {"keyID", "k"}, {"value", signatureValue()}}; }

// A feed with one minimal item and no signature.
inline JSON minimalFeed() {
    return {{"schemaVersion", 1}, {"feedRevision", 1}, {"generatedAt", publishedAtText}, {"items", JSON::array({minimalItem()})}};
}

inline std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

}  // namespace korvel::test
