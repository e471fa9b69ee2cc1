/*
 * Looks up the media type for a kind and file extension in one fixed table, which thereby also
 * decides which extensions each kind takes.
 */
#include "KORVELAnnouncements/AnnouncementMedia.h"

#include <array>
#include <utility>

namespace korvel {

namespace {

struct MediaTypeEntry {
    AnnouncementMediaKind kind;
    std::string_view extension;
    std::string_view mediaType;
};

constexpr std::array<MediaTypeEntry, 8> mediaTypes{{
    {AnnouncementMediaKind::image, "png", "image/png"},
    {AnnouncementMediaKind::image, "jpg", "image/jpeg"},
    {AnnouncementMediaKind::image, "jpeg", "image/jpeg"},
    {AnnouncementMediaKind::image, "heic", "image/heic"},
    {AnnouncementMediaKind::image, "webp", "image/webp"},
    {AnnouncementMediaKind::video, "mp4", "video/mp4"},
    {AnnouncementMediaKind::video, "mov", "video/quicktime"},
    {AnnouncementMediaKind::video, "m4v", "video/x-m4v"},
}};

}  // namespace

std::optional<std::string_view> announcementMediaType(AnnouncementMediaKind kind, std::string_view extension) {
    for (const MediaTypeEntry& entry : mediaTypes) {
        // Kind and extension must both match exactly: "mp4" asked for as an image gives none, and
        // so does "PNG". The returned view points into a string literal, so it never dangles.
        if (entry.kind == kind && entry.extension == extension) return entry.mediaType;
    }
    return std::nullopt;
}

}  // namespace korvel
