#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Attachments/KORVELMedia.h"

namespace korvel {

// Digests of exactly what a request transmits to a Local model, so a memory reservation admitted
// for one payload cannot start generating another. Pure; any thread.
struct KORVELRequestFingerprint {
    // SHA-256 of the text's UTF-8 bytes, lower-case hex; no normalisation.
    static std::string transmittedTextSHA256(std::string_view text);
    // The text followed, per media reference in order, by its NUL-separated identity: attachment
    // UUID, kind, digest as stored, byte count and, for a PDF with a plan, the plan.
    static std::string transmittedPayloadSHA256(std::string_view text, const std::vector<RuntimeMediaReference>& media);
    // 64 hexadecimal digits in either case.
    static bool isValidSHA256(std::string_view text);
};

}  // namespace korvel
