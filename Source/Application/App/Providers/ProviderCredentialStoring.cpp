/*
 * Holds the refusal texts and the text check that credential stores share, so that different
 * stores can refuse in the same words.
 */
#include "Providers/ProviderCredentialStoring.h"

#include "KORVELCore/Foundation/UnicodeText.h"
#include "Providers/ProviderClientError.h"

namespace korvel {

std::string ProviderCredentialStoring::unavailableText() {
    return "This connection's credential is unavailable. Replace it in Settings → Client.";
}

std::string ProviderCredentialStoring::saveFailedText() {
    return "The credential could not be saved to the keyring. The previous connection was preserved.";
}

std::string ProviderCredentialStoring::removeFailedText() { return "A retired credential could not be removed from the keyring."; }

void ProviderCredentialStoring::checkStorable(std::string_view text) {
    // Validity is settled first, so the loop below decodes only well-formed UTF-8 and is skipped
    // once a test has failed.
    bool storable = !text.empty() && text.size() <= maximumStoredBytes && unicode::isValidUTF8(text);
    std::size_t offset = 0;
    while (storable && offset < text.size()) {
        const char32_t scalar = unicode::decodeNext(text, offset);
        // The range covers line feed, vertical tab, form feed and carriage return; a tab (0x09)
        // passes.
        if ((scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029) storable = false;
    }
    if (!storable) throw ProviderClientError::invalid("Enter a nonempty credential on one line (maximum 8192 bytes).");
}

}  // namespace korvel
