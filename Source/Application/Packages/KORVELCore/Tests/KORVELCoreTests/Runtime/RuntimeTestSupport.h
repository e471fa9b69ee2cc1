#pragma once

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "KORVELCore/Runtime/RuntimeContractError.h"
#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel::test {

// The contract error that `action` throws, or none when it passes.
inline std::optional<RuntimeContractError::Case> contractErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const RuntimeContractError& error) {
        return error.kind();
    }
    return std::nullopt;
}

inline UUID fixedUUID(std::uint8_t last) {
    UUID id;
    id.bytes[15] = last;
    return id;
}

inline RuntimeMediaReference validImageReference(std::uint8_t last = 1) {
    RuntimeMediaReference reference;
    reference.attachmentID = fixedUUID(last);
    reference.kind = KORVELMediaKind::image;
    reference.managedRelativePath = reference.attachmentID.uuidString() + "/x.png";
    reference.mediaType = "image/png";
    reference.byteCount = 10;
    reference.sha256 = std::string(64, 'a');
    reference.metadata.pixelWidth = 640;
    reference.metadata.pixelHeight = 480;
    return reference;
}

}  // namespace korvel::test
