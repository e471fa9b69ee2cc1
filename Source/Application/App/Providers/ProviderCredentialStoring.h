#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// Where the secrets of Client connections live, each under its credential reference. What is
// stored is the JSON text of a KORVELClientBoundCredential, never a bare key. Items are only
// ever added: a new secret goes under a fresh reference, and `write` refuses a reference that is
// taken, so a save can never overwrite the item a saved connection still points at. Refusals are
// ProviderClientError::invalid with the texts below; no secret, content or reference is logged.
// Synchronous, on the caller's thread.
class ProviderCredentialStoring {
public:
    // The bound the stored text may reach (the secret inside it is held to 8192 bytes).
    static constexpr std::size_t maximumStoredBytes = 16384;

    virtual ~ProviderCredentialStoring() = default;

    // The stored text. Throws "This connection's credential is unavailable. Replace it in
    // Settings → Client." for a missing, unreadable, oversized or non-UTF-8 item.
    virtual std::string read(const UUID& reference) const = 0;
    // Adds the text under `reference`. Throws the text's refusal (see `checkStorable`), and
    // "The credential could not be saved to the keyring. The previous connection was preserved."
    // when the item cannot be added, one exists under the reference included.
    virtual void write(std::string_view text, const UUID& reference) = 0;
    // Removes the item; nothing to remove is success. Throws "A retired credential could not be
    // removed from the keyring." otherwise.
    virtual void remove(const UUID& reference) = 0;
    // The references of every item this store holds, in no set order, without loading a secret;
    // an item whose reference is not a canonical UUID is not one of ours and is left out. Throws
    // "This connection's credential is unavailable. …" when the store cannot be searched.
    virtual std::vector<UUID> references() const = 0;
    // Names the set of items `references` lists: equal for two stores over the same items (the
    // keyring's service), distinct otherwise.
    virtual std::string scope() const = 0;

    // Throws "Enter a nonempty credential on one line (maximum 8192 bytes)." unless the text is
    // 1…16384 bytes of UTF-8 without a line break (U+000A…U+000D, U+0085, U+2028, U+2029).
    static void checkStorable(std::string_view text);

    static std::string unavailableText();
    static std::string saveFailedText();
    static std::string removeFailedText();
};

}  // namespace korvel
