/*
 * Builds a key from Base64 text or from a JSON key file. The file route checks the JSON's shape
 * and the algorithm first, then hands the two strings to the Base64 route, so the length check
 * sits in one place. Either a complete key comes back or an exception leaves.
 */
#include "KORVELAnnouncements/AnnouncementTrustedKey.h"

#include "KORVELAnnouncements/AnnouncementDecodingError.h"
#include "KORVELAnnouncements/AnnouncementEd25519.h"
#include "KORVELCore/Foundation/Base64.h"
#include "KORVELCore/Foundation/JSONReader.h"

namespace korvel {

AnnouncementTrustedKey AnnouncementTrustedKey::fromBase64(std::string keyID, std::string_view publicKeyBase64) {
    auto bytes = base64Decoded(publicKeyBase64);
    if (!bytes || bytes->size() != AnnouncementEd25519::publicKeyBytes) {
        throw AnnouncementDecodingError::invalid("public key must be 32 bytes base64");
    }
    return {std::move(keyID), std::move(*bytes)};
}

AnnouncementTrustedKey AnnouncementTrustedKey::fromPublicKeyFile(std::string_view publicKeyFile) {
    const auto malformed = [] { return AnnouncementDecodingError::invalid("public key file malformed"); };
    JSON file;
    try {
        file = readJSON(publicKeyFile);
    } catch (const JSONReaderError&) {
        throw malformed();
    }
    if (!file.is_object()) throw malformed();
    // The reference returned points into `file`, so it holds only while `file` lives unchanged; a
    // missing member and one that is not a string fail alike.
    const auto text = [&](const char* key) -> const std::string& {
        const auto found = file.find(key);
        if (found == file.end() || !found->is_string()) throw malformed();
        return found->get_ref<const std::string&>();
    };
    const std::string& algorithm = text("algorithm");
    const std::string& keyID = text("keyID");
    const std::string& publicKey = text("publicKey");
    if (algorithm != "Ed25519") throw malformed();
    return fromBase64(keyID, publicKey);
}

}  // namespace korvel
