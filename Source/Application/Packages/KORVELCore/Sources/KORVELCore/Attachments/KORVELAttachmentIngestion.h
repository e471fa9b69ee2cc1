#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"
#include "KORVELCore/Attachments/KORVELAttachmentVocabulary.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

// One file a user offers to a Session, read whole into memory by the caller.
struct KORVELAttachmentInput {
    UUID id;
    std::string displayName;                    // its extension selects the format
    std::optional<std::string> declaredMIMEType;  // as the platform reported it
    std::string data;

    friend bool operator==(const KORVELAttachmentInput&, const KORVELAttachmentInput&) = default;
};

struct KORVELAttachmentAdmission {
    std::vector<KORVELAcceptedAttachment> accepted;
    std::vector<KORVELRejectedAttachment> rejected;
    std::int64_t aggregateBytes = 0;
    std::int64_t aggregateExtractedCharacters = 0;

    friend bool operator==(const KORVELAttachmentAdmission&, const KORVELAttachmentAdmission&) = default;
};

class KORVELAttachmentIngestionError final : public Error {
public:
    enum class Case { invalidLimits };
    Case kind() const { return Case::invalidLimits; }
    std::string description() const override { return "The attachment limits are invalid."; }
};

// Whether a declared media type agrees with a format (parameters after ";" ignored).
struct MIMEAgreement {
    static bool accepts(const std::optional<std::string>& declared, KORVELAttachmentFormat format);
};

// Decides, for a batch of offered files, which are accepted as textual attachments and why each
// other one is refused. Pure and stateless: any thread, concurrently with itself.
struct KORVELAttachmentIngestion {
    // Throws KORVELAttachmentIngestionError before looking at any input when the limits are invalid.
    static KORVELAttachmentAdmission admit(const std::vector<KORVELAttachmentInput>& inputs, const KORVELAttachmentLimits& limits,
                                           const KORVELAttachmentTypeRegistry& registry);

    // The pieces, exposed for their own tests.
    static bool looksBinary(std::string_view data);
    static bool validateCSV(std::string_view text);
    static bool validateConservativeYAML(std::string_view text);
    static bool isWellFormedXML(std::string_view data);
};

}  // namespace korvel
