/*
 * Accepts a feed only when its signature holds under a key from the list. decodeAndVerify decodes
 * first, since the signature and the raw data both come out of the manifest, and returns it only
 * if verify did not throw. The cheap checks, signature present and key known, come before
 * canonicalising and the Ed25519 check.
 */
#include "KORVELAnnouncements/AnnouncementVerifier.h"

#include <algorithm>

#include "KORVELAnnouncements/AnnouncementCanonicaliser.h"
#include "KORVELAnnouncements/AnnouncementEd25519.h"
#include "KORVELAnnouncements/AnnouncementManifestDecoder.h"
#include "KORVELAnnouncements/AnnouncementVerificationError.h"

namespace korvel {

void AnnouncementVerifier::verify(const AnnouncementManifest& manifest) const {
    using Kind = AnnouncementVerificationError::Kind;
    if (!manifest.signature) throw AnnouncementVerificationError::of(Kind::unsignedManifest);
    const AnnouncementSignature& signature = *manifest.signature;
    const auto key = std::find_if(trustedKeys.begin(), trustedKeys.end(),
                                  [&](const AnnouncementTrustedKey& candidate) { return candidate.keyID == signature.keyID; });
    if (key == trustedKeys.end()) throw AnnouncementVerificationError::untrustedKey(signature.keyID);
    // The signature is checked over bytes rebuilt from rawData, not over the manifest's decoded
    // fields.
    const std::string signedBytes = AnnouncementCanonicaliser::canonicalBytes(manifest.rawData);
    if (!AnnouncementEd25519::isValidSignature(key->publicKey, signedBytes, signature.value)) {
        throw AnnouncementVerificationError::of(Kind::invalidSignature);
    }
}

AnnouncementManifest AnnouncementVerifier::decodeAndVerify(std::string_view bytes) const {
    AnnouncementManifest manifest = AnnouncementManifestDecoder::decode(bytes);
    verify(manifest);
    return manifest;
}

}  // namespace korvel
