#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// An absolute URL read by libcurl's URL parser, with the parts the announcement rules look at.
// The scheme and host are lowercased; user and password are as the text gives them. The text must
// itself carry "//" after the scheme and a non-empty authority (libcurl alone would read
// "https:///x" and "https:/x" as host "x"), and any "@" in the authority counts as user
// information, even an empty one ("https://@h/x"). Pure; any thread.
struct AnnouncementURL {
    std::string scheme;
    std::string host;
    bool hasUserInformation = false;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string path;
    // As libcurl gives them, still percent-encoded.
    std::optional<std::string> port;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // None for a text libcurl refuses, a relative reference or an empty authority.
    static std::optional<AnnouncementURL> parse(std::string_view text);

    // Scheme https, a non-empty host, no user information at all.
    bool isHTTPSWithoutCredentials() const { return scheme == "https" && !host.empty() && !hasUserInformation; }

    // The URL written again from these parts, without user information: "<scheme>://<host>",
    // ":<port>", the path, "?<query>", "#<fragment>". What is opened is then what was checked.
    std::string serialized() const;

    friend bool operator==(const AnnouncementURL&, const AnnouncementURL&) = default;
};

}  // namespace korvel
