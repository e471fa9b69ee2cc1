#pragma once

#include <cstdint>
#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// Why the feed request failed before or at its response head, or at the byte cap. Failures of
// the body stream after the head are the HTTP engine's own errors. Equal by case and payload.
class AnnouncementTransportError final : public Error {
public:
    enum class Kind { unexpectedStatus, unexpectedContentType, oversized, network, redirectRejected };

    static AnnouncementTransportError unexpectedStatus(long status) { return {Kind::unexpectedStatus, status, {}}; }
    // `value`: the whole Content-Type header, empty when absent.
    static AnnouncementTransportError unexpectedContentType(std::string value) { return {Kind::unexpectedContentType, 0, std::move(value)}; }
    // `count`: the announced length, or the count reached when the cap was passed.
    static AnnouncementTransportError oversized(std::int64_t count) { return {Kind::oversized, count, {}}; }
    static AnnouncementTransportError network(std::string message) { return {Kind::network, 0, std::move(message)}; }
    static AnnouncementTransportError redirectRejected() { return {Kind::redirectRejected, 0, {}}; }

    std::string description() const override;
    Kind kind() const { return kind_; }
    // The status of `unexpectedStatus` or the count of `oversized`; 0 otherwise.
    std::int64_t number() const { return number_; }
    // The header value of `unexpectedContentType` or the message of `network`; empty otherwise.
    const std::string& text() const { return text_; }

    friend bool operator==(const AnnouncementTransportError& a, const AnnouncementTransportError& b) {
        return a.kind_ == b.kind_ && a.number_ == b.number_ && a.text_ == b.text_;
    }

private:
    AnnouncementTransportError(Kind kind, std::int64_t number, std::string text) : kind_(kind), number_(number), text_(std::move(text)) {}

    Kind kind_;
    std::int64_t number_;
    std::string text_;
};

}  // namespace korvel
