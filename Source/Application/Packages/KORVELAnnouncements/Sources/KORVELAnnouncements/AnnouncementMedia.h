#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The two kinds of media an item may name. The kind is not part of the record: the item field
// that holds the media says it.
enum class AnnouncementMediaKind { image, video };

// One image or video named by the feed: its content-addressed path ("/media/<sha256>.<ext>"),
// its media type as the feed wrote it, its exact size, its SHA-256 digest in lowercase hex and its
// alternative text (kept when empty).
struct AnnouncementMedia {
    std::string path;
    std::string mimeType;
    std::int64_t byteLength = 0;
    std::string sha256;
    std::optional<std::string> altText;

    friend bool operator==(const AnnouncementMedia&, const AnnouncementMedia&) = default;
};

// The media type the kind's table gives a lowercase file extension ("png" → "image/png" for an
// image), or none for an extension the kind does not take.
std::optional<std::string_view> announcementMediaType(AnnouncementMediaKind kind, std::string_view extension);

}  // namespace korvel
