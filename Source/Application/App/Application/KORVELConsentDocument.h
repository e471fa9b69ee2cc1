#pragma once

#include <string>

#include "KORVELCore/Foundation/JSONReader.h"

namespace korvel {

// One legal document the user must accept before the first Session: what it is called, which
// version of its text, the PDF that ships under `resourceName` (without ".pdf") and that PDF's
// expected SHA-256 digest (64 lower-case hexadecimal characters). Identified by `id`.
struct KORVELConsentDocument {
    std::string id;
    std::string title;
    std::string version;
    std::string resourceName;
    std::string sha256;

    friend bool operator==(const KORVELConsentDocument&, const KORVELConsentDocument&) = default;
};

JSON toJSON(const KORVELConsentDocument& document);
void fromJSON(const JSON& json, KORVELConsentDocument& document);

}  // namespace korvel
