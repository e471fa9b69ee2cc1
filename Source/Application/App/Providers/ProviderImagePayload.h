#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELRequestSnapshot.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// One image of a Client request, re-encoded from the Session's managed copy.
struct ProviderImagePayload {
    static constexpr std::size_t maximumImageCount = 8;
    static constexpr std::uint64_t maximumImageBytes = 20971520;       // 20 MiB
    static constexpr std::uint64_t maximumAggregateBytes = 33554432;   // 32 MiB

    UUID attachmentID;
    std::string displayName;
    std::string originalSHA256;
    std::string encodedSHA256;
    std::string mediaType;  // "image/jpeg" or "image/png"
    std::vector<std::uint8_t> bytes;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    bool wasResized = false;

    // The images of the snapshot's media references, in their order; empty without any. Every
    // reference is checked against the snapshot's frozen attachment records and the count and
    // size limits before any file is touched. Throws ProviderClientError::invalid with the
    // user's remedy, or CancellationError.
    //
    // Re-encoding needs the provider image codec, which this build does not carry yet, so a
    // request that passes the checks with images is refused rather than sent unnormalised.
    static Task<std::vector<ProviderImagePayload>> prepare(KORVELRequestSnapshot snapshot, UUID sessionID,
                                                           std::optional<std::filesystem::path> applicationSupportOverride);

    friend bool operator==(const ProviderImagePayload&, const ProviderImagePayload&) = default;
};

}  // namespace korvel
