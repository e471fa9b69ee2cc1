/*
 * Screens text for characters that must not end up in a header, and moves a bound credential to
 * and from JSON. fromJSON does not call isValidSecret, so a caller has to check the secret
 * afterwards, as the backup's validateEntry does.
 */
#include "Providers/KORVELClientBoundCredential.h"

#include <unicode/uchar.h>

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

bool containsHeaderControlCharacters(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        // decodeNext moves offset past the scalar it reads, which is what brings the loop to its
        // end.
        const int category = unicode::generalCategory(unicode::decodeNext(text, offset));
        if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR || category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR) {
            return true;
        }
    }
    return false;
}

bool KORVELClientBoundCredential::isValidSecret(std::string_view secret) {
    // The limit counts bytes, not characters: 8192 pass and 8193 fail. The UTF-8 test stands
    // before the scan, so only well-formed text is decoded there.
    return !secret.empty() && secret.size() <= maximumSecretBytes && unicode::isValidUTF8(secret) && !containsHeaderControlCharacters(secret);
}

JSON toJSON(const KORVELClientBoundCredential& credential) {
    return JSONObjectWriter()
        .field("connectionID", credential.connectionID)
        .field("baseURL", credential.baseURL)
        .field("authentication", credential.authentication)
        .field("headerName", credential.headerName)
        .field("secret", credential.secret)
        .take();
}

void fromJSON(const JSON& json, KORVELClientBoundCredential& out) {
    const JSONObjectReader reader(json);
    // Filled aside, so a read that throws leaves out unchanged.
    KORVELClientBoundCredential credential;
    reader.required("connectionID", credential.connectionID);
    reader.required("baseURL", credential.baseURL);
    reader.required("authentication", credential.authentication);
    reader.required("headerName", credential.headerName);
    reader.required("secret", credential.secret);
    out = std::move(credential);
}

}  // namespace korvel
