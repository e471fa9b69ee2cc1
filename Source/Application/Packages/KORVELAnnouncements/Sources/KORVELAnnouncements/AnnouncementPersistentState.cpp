/*
 * Converts the saved state between its struct, a JSON object and the bytes of the state file. The
 * feed is carried as Base64 so that its exact bytes survive inside a JSON string. Whether feed,
 * revision and digest agree is not checked here, and the schema version is read as it stands.
 */
#include "KORVELAnnouncements/AnnouncementPersistentState.h"

#include <cstdint>
#include <span>

#include "KORVELAnnouncements/AnnouncementCanonicaliser.h"
#include "KORVELCore/Foundation/Base64.h"

namespace korvel {

namespace {

// The span borrows the text's storage, so the string must outlive it.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

JSON toJSON(const AnnouncementPersistentState& state) {
    // No feed leaves the key out, while a present but empty feed still writes it.
    const auto feedText = state.signedFeed ? std::optional<std::string>(base64Encoded(bytesOf(*state.signedFeed))) : std::nullopt;
    return JSONObjectWriter()
        .field("schemaVersion", state.schemaVersion)
        .optional("signedFeed", feedText)
        .optional("highestRevision", state.highestRevision)
        .optional("canonicalDigest", state.canonicalDigest)
        .field("history", toJSON(state.history))
        .take();
}

void fromJSON(const JSON& json, AnnouncementPersistentState& state) {
    const JSONObjectReader reader(json);
    // Filled aside and moved over at the end, so a throw part way leaves the caller's state
    // unchanged.
    AnnouncementPersistentState decoded;
    decoded.schemaVersion = reader.required<std::int64_t>("schemaVersion");
    if (const auto text = reader.optional<std::string>("signedFeed")) {
        const auto bytes = base64Decoded(*text);
        if (!bytes) {
            DecodingError error(DecodingError::Kind::dataCorrupted, "not canonical Base64");
            // The Base64 check runs after the reader has handed over the text, so the member's
            // name is added to the error by hand.
            error.prependPath("signedFeed");
            throw error;
        }
        decoded.signedFeed = std::string(bytes->begin(), bytes->end());
    }
    decoded.highestRevision = reader.optional<std::int64_t>("highestRevision");
    decoded.canonicalDigest = reader.optional<std::string>("canonicalDigest");
    decoded.history = reader.required<AnnouncementHistory>("history");
    state = std::move(decoded);
}

std::string announcementStateFileBytes(const AnnouncementPersistentState& state) {
    // The Base64 alphabet contains "/", so the escaping reaches the feed text too: "a/b" is stored
    // as "a\/b".
    return AnnouncementCanonicaliser::canonicalText(toJSON(state), {.escapesSolidus = true});
}

AnnouncementPersistentState announcementStateFromFileBytes(std::string_view bytes) {
    return decodeJSONText<AnnouncementPersistentState>(bytes);
}

}  // namespace korvel
