#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "KORVELCore/JSONCoding.h"
#include "KORVELCore/KORVELMediaMetadata.h"
#include "KORVELCore/KORVELPDFProcessingPlan.h"
#include "KORVELCore/UUID.h"

namespace korvel {

// One media file of a request, named by its managed path relative to the Session's attachment
// store ("<ATTACHMENT-UUID>/<file name>") with the size and digest the runtime must find there.
// Reading does not validate; both sides call validate().
struct RuntimeMediaReference {
    UUID attachmentID;
    KORVELMediaKind kind = KORVELMediaKind::image;
    std::string managedRelativePath;
    std::string mediaType;
    std::uint64_t byteCount = 0;
    std::string sha256;
    KORVELMediaMetadata metadata;
    std::optional<KORVELPDFProcessingPlan> pdfProcessingPlan;

    // The path is exactly the upper-case attachment identifier and a plain file name; the media
    // type is not blank; 1 ≤ byteCount ≤ INT64_MAX; the digest is 64 lower-case hexadecimal
    // characters; the metadata fits the kind; a PDF says "application/pdf" (any case); a page
    // plan only on a PDF, and valid.
    bool validate() const;

    friend bool operator==(const RuntimeMediaReference&, const RuntimeMediaReference&) = default;
};

// `pdfProcessingPlan` is left out when absent; every other key is required.
JSON toJSON(const RuntimeMediaReference& reference);
void fromJSON(const JSON& json, RuntimeMediaReference& out);

}  // namespace korvel
