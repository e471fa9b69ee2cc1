#pragma once

#include <cstdint>
#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// Why a feed document was refused. `oversized` carries the document's size, `invalid` the whole
// message (which names the offending member by its path), `notAnObject` nothing. Equal when case
// and payload are equal. The descriptions are short lowercase phrases without a final period.
class AnnouncementDecodingError final : public Error {
public:
    enum class Kind { oversized, invalid, notAnObject };

    static AnnouncementDecodingError oversized(std::int64_t bytes) { return {Kind::oversized, bytes, {}}; }
    static AnnouncementDecodingError invalid(std::string message) { return {Kind::invalid, 0, std::move(message)}; }
    static AnnouncementDecodingError notAnObject() { return {Kind::notAnObject, 0, {}}; }

    std::string description() const override;
    Kind kind() const { return kind_; }
    // The document's size for `oversized`; 0 otherwise.
    std::int64_t bytes() const { return bytes_; }
    // The message of `invalid`; empty otherwise.
    const std::string& message() const { return message_; }

    friend bool operator==(const AnnouncementDecodingError& a, const AnnouncementDecodingError& b) {
        return a.kind_ == b.kind_ && a.bytes_ == b.bytes_ && a.message_ == b.message_;
    }

private:
    AnnouncementDecodingError(Kind kind, std::int64_t bytes, std::string message)
        : kind_(kind), bytes_(bytes), message_(std::move(message)) {}

    Kind kind_;
    std::int64_t bytes_;
    std::string message_;
};

}  // namespace korvel
