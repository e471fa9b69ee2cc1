#pragma once

#include <string_view>
#include <vector>

#include "KORVELAnnouncements/AnnouncementManifest.h"
#include "KORVELAnnouncements/AnnouncementTrustedKey.h"

namespace korvel {

// Checks a feed's signature against an ordered list of trusted keys. A plain value: the
// application builds one from the built-in keys and hands copies around. Any thread.
struct AnnouncementVerifier {
    std::vector<AnnouncementTrustedKey> trustedKeys;

    // Returns when the signature holds over the canonical bytes of `manifest.rawData` under the
    // first trusted key whose identifier is exactly the signature's (later keys of the same
    // identifier are never tried). Throws AnnouncementVerificationError (`unsignedManifest`,
    // `untrustedKey`, `invalidSignature`, `canonicalisationFailed`), and passes on the JSON
    // reader's error and a key OpenSSL refuses unchanged.
    void verify(const AnnouncementManifest& manifest) const;

    // Decodes `bytes` and verifies the result; the decoder's and the verifier's errors pass
    // through unchanged.
    AnnouncementManifest decodeAndVerify(std::string_view bytes) const;

    friend bool operator==(const AnnouncementVerifier&, const AnnouncementVerifier&) = default;
};

}  // namespace korvel
