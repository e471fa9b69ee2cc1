/*
 * Supplies the fixed list of documents to accept, and gives out a packaged PDF's path only after
 * its digest matches the listed one.
 */
#include "Application/KORVELConsentPolicy.h"

#include "KORVELPlatform/ApplicationResources.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/SHA256.h"

#ifndef KORVEL_SUPPORT_CONTACT
// A build that defines this macro itself replaces the default; it must be a string literal.
#define KORVEL_SUPPORT_CONTACT "the KORVEL maintainers"
#endif

namespace korvel::KORVELConsentPolicy {

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<KORVELConsentDocument>& requiredDocuments() {
    // The digests of the PDFs in Resources/Legal; scripts/make-legal-documents writes new ones.
    static const std::vector<KORVELConsentDocument> documents{
        {"eula", "KORVEL End User Licence Agreement", "1.1", "KORVEL_End_User_Licence_Agreement",
         "88fbee1c9f44aec955ca41086d132c6c33e239e230c7df3bb76b82c39b69ddfa"},
        {"privacy-notice", "KORVEL Privacy Notice", "1.2", "KORVEL_Privacy_Notice",
         "25ad70d38d4c066d9775b68cdf0e1ff882829e9dfe7b4b587071d0be19009fc1"},
    };
    return documents;
}

std::optional<std::filesystem::path> bundledDocumentURL(const KORVELConsentDocument& document) {
    const auto url = ApplicationResources::url(document.resourceName, "pdf");
    if (!url) return std::nullopt;
    std::string bytes;
    try {
        bytes = readWholeFile(*url);
    } catch (const FileError&) {
        return std::nullopt;
    }
    // The comparison is exact text, so an upper-case digest in the document would never match the
    // lower-case one computed here.
    if (SHA256::hex(bytes) != document.sha256) return std::nullopt;
    return url;
}

std::string supportContact() { return KORVEL_SUPPORT_CONTACT; }

std::string integrityFailureMessage() {
    return "The packaged document failed integrity verification and cannot be displayed. Do not accept; contact " +
           supportContact() + ".";
}

}  // namespace korvel::KORVELConsentPolicy
