#pragma once

#include <string>
#include <string_view>

#include "KORVELAnnouncementSigning/AnnouncementSigningKey.h"
#include "KORVELAnnouncements/AnnouncementTrustedKey.h"
#include "KORVELAnnouncements/AnnouncementVerifier.h"
#include "KORVELCore/Foundation/JSONReader.h"

namespace korvel::test {

// A key pair made for one test, under one key identifier, and the feeds it signs. Tests sign
// every feed they hand to the announcement code with one of these and trust `trustedKey()`.
class AnnouncementTestSigner final {
public:
    explicit AnnouncementTestSigner(std::string keyID = "korvel-test-2026-01");

    const std::string& keyID() const { return keyID_; }
    const AnnouncementSigningKey& key() const { return key_; }
    AnnouncementTrustedKey trustedKey() const { return {keyID_, key_.publicKey()}; }
    AnnouncementVerifier verifier() const { return {{trustedKey()}}; }

    // The signed document (canonical form with its "signature" member); the decoder must accept
    // the feed.
    std::string sign(const std::string& document) const;
    std::string sign(const JSON& document) const { return sign(document.dump()); }

private:
    std::string keyID_;
    AnnouncementSigningKey key_;
};

}  // namespace korvel::test
