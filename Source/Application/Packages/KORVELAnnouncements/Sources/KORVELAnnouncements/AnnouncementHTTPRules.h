#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The longest entity tag sent or kept, in UTF-8 bytes.
inline constexpr std::size_t announcementMaximumEntityTagBytes = 512;

// An entity tag fit to keep or send: none when over 512 bytes or holding a carriage return or a
// line feed (a header line could be split by it).
bool isAnnouncementEntityTagSendable(std::string_view tag);

// A response's ETag as kept: dropped by the rule above, a weak tag ("W/…") without its "W/",
// quotes kept.
std::optional<std::string> cleanedAnnouncementEntityTag(const std::optional<std::string>& etag);

// A Content-Type reduced to its type: the first non-empty piece before ";", trimmed of white
// space, lower-cased; empty when there is none.
std::string announcementMediaTypeEssence(std::string_view contentType);

}  // namespace korvel
