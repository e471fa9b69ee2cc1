#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// One header line of an HTTP response. The transport that reads the line strips the whitespace
// around the value; nothing here trims it again, so the rules see the value as sent.
struct HTTPHeaderField {
    std::string name;
    std::string value;

    friend bool operator==(const HTTPHeaderField&, const HTTPHeaderField&) = default;
};

// The status line and header fields of an HTTP response, before any of its body. Model
// downloads and the Client transport judge responses through this one value. Plain value; any
// thread.
struct HTTPResponseHead {
    int statusCode = 0;
    std::vector<HTTPHeaderField> headerFields;  // in the order received

    // The value of the header `name`, matched without regard to ASCII letter case; the values of
    // a repeated header joined with ", " in the order received. None when the header is absent.
    std::optional<std::string> headerValue(std::string_view name) const;

    friend bool operator==(const HTTPResponseHead&, const HTTPResponseHead&) = default;
};

}  // namespace korvel
