#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELRequestSnapshot.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// One image of a Client request, re-read from the Session's managed copy, proven to be the frozen
// bytes, and re-encoded as a bounded JPEG or PNG. Nothing changed after sending, no symbolic link
// and no file outside the storage tree reaches the provider. Every refusal is
// ProviderClientError::invalid with the user's remedy; cancellation stays CancellationError.
struct ProviderImagePayload {
    static constexpr std::size_t maximumImageCount = 8;
    static constexpr std::uint64_t maximumImageBytes = 20971520;       // 20 MiB
    static constexpr std::uint64_t maximumAggregateBytes = 33554432;   // 32 MiB
    static constexpr std::int64_t maximumDecodedSide = 32768;
    static constexpr std::int64_t maximumDecodedPixels = 67108864;     // 64 megapixels
    static constexpr std::int64_t maximumSentSide = 4096;
    static constexpr int jpegQuality = 90;
    static constexpr std::size_t maximumLabelBytes = 1024;
    static constexpr std::size_t readChunkBytes = 1048576;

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
    // size limits before any file is touched; the files are then read, checked and re-encoded one
    // at a time on `executor`, which answers to the caller's cancellation.
    static Task<std::vector<ProviderImagePayload>> prepare(KORVELRequestSnapshot snapshot, UUID sessionID,
                                                           std::optional<std::filesystem::path> applicationSupportOverride,
                                                           Executor& executor);

    // The "content" member of the user message: the prompt as a string without images, else an
    // array of the prompt's text part and, per image, its label and its data-URL part.
    static JSON messageContent(const std::string& prompt, const std::vector<ProviderImagePayload>& images,
                               const std::stop_token& stopToken = {});

    // What `prepare` runs, on the calling thread. The hooks are for tests: `afterVerification`
    // runs between the hash check of a file and its read, `afterOpening` once the read has taken
    // the file's status.
    struct Hooks {
        std::function<void(const std::filesystem::path&)> afterVerification;
        std::function<void(const std::filesystem::path&)> afterOpening;
    };
    static std::vector<ProviderImagePayload> prepareOwned(const KORVELRequestSnapshot& snapshot, const UUID& sessionID,
                                                          const std::optional<std::filesystem::path>& applicationSupportOverride,
                                                          const std::stop_token& stopToken, const Hooks& hooks = {});
    // The bytes of one verified image as the payload sent.
    static ProviderImagePayload normalized(const std::vector<std::uint8_t>& bytes, const RuntimeMediaReference& reference,
                                           const std::string& displayName, const std::stop_token& stopToken = {});
    // Refuses a file that is not a plain file reached through plain folders beneath `root`.
    static void validateContainment(const std::filesystem::path& file, const std::filesystem::path& root);
    // Reads the file once, proving it is the same unchanged file of exactly the reference's size
    // and digest from open to end.
    static std::vector<std::uint8_t> readVerifiedCopy(const std::filesystem::path& file, const RuntimeMediaReference& reference,
                                                      const std::stop_token& stopToken = {}, const Hooks& hooks = {});

    friend bool operator==(const ProviderImagePayload&, const ProviderImagePayload&) = default;
};

}  // namespace korvel
