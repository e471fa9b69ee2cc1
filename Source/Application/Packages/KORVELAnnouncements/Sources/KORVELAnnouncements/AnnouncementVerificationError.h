#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// Why a decoded feed is not trusted. `untrustedKey` carries the signature's key identifier as
// received. Equal when case and payload are equal. The descriptions are short lowercase phrases
// without a final period.
class AnnouncementVerificationError final : public Error {
public:
    // `unsignedManifest`: the document has no signature ("unsigned" itself is a keyword).
    enum class Kind { untrustedKey, unsignedManifest, invalidSignature, canonicalisationFailed };

    static AnnouncementVerificationError untrustedKey(std::string keyID) { return {Kind::untrustedKey, std::move(keyID)}; }
    static AnnouncementVerificationError of(Kind kind) { return {kind, {}}; }

    std::string description() const override;
    Kind kind() const { return kind_; }
    // The key identifier of `untrustedKey`; empty otherwise.
    const std::string& keyID() const { return keyID_; }

    friend bool operator==(const AnnouncementVerificationError& a, const AnnouncementVerificationError& b) {
        return a.kind_ == b.kind_ && a.keyID_ == b.keyID_;
    }

private:
    AnnouncementVerificationError(Kind kind, std::string keyID) : kind_(kind), keyID_(std::move(keyID)) {}

    Kind kind_;
    std::string keyID_;
};

}  // namespace korvel
