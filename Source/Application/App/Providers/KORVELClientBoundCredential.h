#pragma once

#include <string>
#include <string_view>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"
#include "Providers/ProviderConnection.h"

namespace korvel {

// A Client secret bound to the destination it was entered for: the connection, its normalised
// base URL, its authentication method and header name. A saved secret is sent only while all
// four still match, so changing where a connection points never carries its key along. The
// content of a keyring item and of a backup entry's credential. Holds the secret in clear:
// never log or print it. Plain value; any thread.
struct KORVELClientBoundCredential {
    static constexpr std::size_t maximumSecretBytes = 8192;

    UUID connectionID;
    std::string baseURL;
    ProviderConnection::Authentication authentication = ProviderConnection::Authentication::bearer;
    std::string headerName;
    std::string secret;

    // Not empty, at most 8192 bytes of valid UTF-8, and no control, format, line or paragraph
    // separator character anywhere (no tab, line break, NUL or zero-width character).
    static bool isValidSecret(std::string_view secret);

    friend bool operator==(const KORVELClientBoundCredential&, const KORVELClientBoundCredential&) = default;
};

// Whether any scalar of `text` has the general category Cc, Cf, Zl or Zp: text that must not
// reach an HTTP header.
bool containsHeaderControlCharacters(std::string_view text);

// Every key is required; `authentication` is its raw value.
JSON toJSON(const KORVELClientBoundCredential& credential);
void fromJSON(const JSON& json, KORVELClientBoundCredential& out);

}  // namespace korvel
