#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// The announcement feature's user-facing errors: eight cases without payload, each with one fixed
// sentence. Lower layers (decoder, verifier, transport) keep their own technical errors; the
// state storage and the coordinator speak in these. Equal and hashed by case.
class AnnouncementClientError final : public Error {
public:
    enum class Kind { invalidResponse, oversized, invalidCache, rollback, equivocation, persistence, cancelled, networkDisabled };

    explicit AnnouncementClientError(Kind kind) : kind_(kind) {}

    static AnnouncementClientError invalidResponse() { return AnnouncementClientError(Kind::invalidResponse); }
    static AnnouncementClientError oversized() { return AnnouncementClientError(Kind::oversized); }
    static AnnouncementClientError invalidCache() { return AnnouncementClientError(Kind::invalidCache); }
    static AnnouncementClientError rollback() { return AnnouncementClientError(Kind::rollback); }
    static AnnouncementClientError equivocation() { return AnnouncementClientError(Kind::equivocation); }
    static AnnouncementClientError persistence() { return AnnouncementClientError(Kind::persistence); }
    static AnnouncementClientError cancelled() { return AnnouncementClientError(Kind::cancelled); }
    static AnnouncementClientError networkDisabled() { return AnnouncementClientError(Kind::networkDisabled); }

    std::string description() const override;
    Kind kind() const { return kind_; }

    friend bool operator==(const AnnouncementClientError& a, const AnnouncementClientError& b) { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

}  // namespace korvel

template <>
struct std::hash<korvel::AnnouncementClientError> {
    std::size_t operator()(const korvel::AnnouncementClientError& error) const noexcept {
        return std::hash<int>{}(static_cast<int>(error.kind()));
    }
};
