#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvel {

// The fixed limits of the feed format. Characters are user-perceived characters (grapheme
// clusters); only the message is measured in UTF-8 bytes.
struct AnnouncementLimits {
    static constexpr std::int64_t schemaVersion = 1;
    static constexpr std::size_t maximumFeedBytes = 524288;
    static constexpr std::size_t maximumItems = 100;
    static constexpr std::size_t maximumTitleCharacters = 200;
    static constexpr std::size_t maximumMessageBytes = 20000;
    static constexpr std::size_t maximumLinkLabelCharacters = 80;
    static constexpr std::size_t maximumIDCharacters = 120;
    static constexpr std::size_t maximumMediaPathCharacters = 200;
    static constexpr std::int64_t maximumImageBytes = 5242880;
    static constexpr std::int64_t maximumVideoBytes = 52428800;
    static constexpr std::string_view mediaPathPrefix = "/media/";
};

}  // namespace korvel
