#pragma once

#include <cstdint>
#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// Why a media file was not fetched or not accepted. Equal by case and payload.
class AnnouncementMediaError final : public Error {
public:
    enum class Kind { unexpectedStatus, mimeTypeMismatch, lengthMismatch, network, invalidPath, redirectRejected, hashMismatch };

    static AnnouncementMediaError unexpectedStatus(long status) { return {Kind::unexpectedStatus, status, 0, {}, {}}; }
    // `declared` as the feed wrote it, `served` normalised (lower-case type without parameters).
    static AnnouncementMediaError mimeTypeMismatch(std::string declared, std::string served) {
        return {Kind::mimeTypeMismatch, 0, 0, std::move(declared), std::move(served)};
    }
    static AnnouncementMediaError lengthMismatch(std::int64_t declared, std::int64_t actual) {
        return {Kind::lengthMismatch, declared, actual, {}, {}};
    }
    static AnnouncementMediaError network(std::string message) { return {Kind::network, 0, 0, std::move(message), {}}; }
    static AnnouncementMediaError of(Kind kind) { return {kind, 0, 0, {}, {}}; }

    std::string description() const override;
    Kind kind() const { return kind_; }
    // The status, or the declared length; 0 otherwise.
    std::int64_t declaredNumber() const { return declaredNumber_; }
    std::int64_t actualNumber() const { return actualNumber_; }
    // The declared type, or the network message; empty otherwise.
    const std::string& declaredText() const { return declaredText_; }
    const std::string& servedText() const { return servedText_; }

    friend bool operator==(const AnnouncementMediaError& a, const AnnouncementMediaError& b) {
        return a.kind_ == b.kind_ && a.declaredNumber_ == b.declaredNumber_ && a.actualNumber_ == b.actualNumber_ &&
               a.declaredText_ == b.declaredText_ && a.servedText_ == b.servedText_;
    }

private:
    AnnouncementMediaError(Kind kind, std::int64_t declaredNumber, std::int64_t actualNumber, std::string declaredText, std::string servedText)
        : kind_(kind), declaredNumber_(declaredNumber), actualNumber_(actualNumber), declaredText_(std::move(declaredText)),
          servedText_(std::move(servedText)) {}

    Kind kind_;
    std::int64_t declaredNumber_;
    std::int64_t actualNumber_;
    std::string declaredText_;
    std::string servedText_;
};

}  // namespace korvel
