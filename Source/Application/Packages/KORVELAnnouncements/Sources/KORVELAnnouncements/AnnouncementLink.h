#pragma once

#include <string>

namespace korvel {

// One outbound link of an item: its label (1 to 80 characters) and an https URL with a host and
// no user information.
struct AnnouncementLink {
    std::string label;
    std::string url;

    // The URL's host, lowercased, or the empty text when it has none.
    std::string destinationHost() const;

    friend bool operator==(const AnnouncementLink&, const AnnouncementLink&) = default;
};

}  // namespace korvel
