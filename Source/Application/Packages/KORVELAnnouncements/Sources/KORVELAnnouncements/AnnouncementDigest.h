#pragma once

#include <string>
#include <string_view>

namespace korvel {

// The two digests the state storage and the coordinator compare feeds by. Pure; any thread.
namespace AnnouncementDigest {

// SHA-256 of `bytes` as 64 lowercase hexadecimal characters.
std::string digest(std::string_view bytes);

// `digest` of the canonical signed bytes of the feed document `feed`, so that two documents that
// differ only in spacing or member order digest alike. Throws what the canonicaliser throws.
std::string canonical(std::string_view feed);

}  // namespace AnnouncementDigest

}  // namespace korvel
