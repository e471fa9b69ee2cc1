#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Application/KORVELConsentDocument.h"

namespace korvel {

// What consent the application requires: the documents, in the order the agreement lists them,
// and the minimum age. The digests are those of the PDFs that ship in the resources; a new text
// changes its PDF, its version and its digest together. Main thread only.
namespace KORVELConsentPolicy {

inline constexpr int minimumAgeYears = 18;

// "eula" (the licence agreement, 1.1), then "privacy-notice" (the privacy notice, 1.2).
const std::vector<KORVELConsentDocument>& requiredDocuments();

// The packaged PDF of `document` (resource `resourceName` with extension "pdf") when its SHA-256
// digest, in lower-case hexadecimal, equals `document.sha256` exactly; none when the file is
// missing, unreadable or different. Reads and hashes the file on every call.
std::optional<std::filesystem::path> bundledDocumentURL(const KORVELConsentDocument& document);

// Whom the integrity message tells the user to contact: the build's setting, by default
// "the KORVEL maintainers".
std::string supportContact();

// "The packaged document failed integrity verification and cannot be displayed. Do not accept;
// contact" + " " + the support contact + ".".
std::string integrityFailureMessage();

}  // namespace KORVELConsentPolicy

}  // namespace korvel
