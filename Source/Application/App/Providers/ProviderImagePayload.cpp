/*
 * Turns the images named in a request snapshot into encoded payloads, all of them or none. The
 * asynchronous entry moves the blocking work to an executor and then runs the synchronous one.
 * That one first checks the references against the snapshot without touching a file, then takes
 * one image at a time through containment, hash verification, a verified read and normalisation.
 * Payloads come back in the order of the references, and any failure throws, dropping those
 * already made.
 */
#include "Providers/ProviderImagePayload.h"

#include <algorithm>
#include <set>
#include <thread>

#include "KORVELCore/Attachments/KORVELManagedMediaVerifier.h"
#include "KORVELPlatform/Cancellation.h"
#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "Providers/ProviderClientError.h"

namespace korvel {

namespace {

// These sentences spell out the limits in words, so a change to the image count or byte limits
// must be made here too.
constexpr const char* tooManyImages = "A provider request can contain at most eight distinct images. Remove images and send again.";
constexpr const char* invalidReference =
    "An image reference is invalid, exceeds the 20 MiB per-image limit, or no longer matches the frozen request. Remove and reattach it.";
constexpr const char* aggregateExceeded = "Selected images exceed the 32 MiB aggregate limit. Remove images and send again.";
constexpr const char* unverified =
    "The managed image could not be verified against its frozen content hash. Remove and reattach it before sending.";
constexpr const char* normalizedAggregateExceeded =
    "Normalized images exceed the 32 MiB aggregate transport limit. Remove images and send again.";

void throwIfCancelled(const std::stop_token& token) {
    if (token.stop_requested()) throw CancellationError();
}

// The pointer leads into the snapshot's own list and is valid only while the snapshot lives
// unchanged. It is null when no attachment has the ID.
const KORVELAttachmentReference* frozenAttachment(const RuntimeMediaReference& reference, const KORVELRequestSnapshot& snapshot) {
    const auto found = std::find_if(snapshot.attachmentReferences.begin(), snapshot.attachmentReferences.end(),
                                    [&](const KORVELAttachmentReference& candidate) { return candidate.id == reference.attachmentID; });
    return found == snapshot.attachmentReferences.end() ? nullptr : &*found;
}

bool matchesFrozenAttachment(const RuntimeMediaReference& reference, const KORVELRequestSnapshot& snapshot) {
    if (reference.kind != KORVELMediaKind::image || !reference.validate()) return false;
    // This bound also limits the buffer that readVerifiedCopy later allocates from byteCount.
    if (reference.byteCount > ProviderImagePayload::maximumImageBytes) return false;
    const KORVELAttachmentReference* attachment = frozenAttachment(reference, snapshot);
    if (!attachment) return false;
    // A missing byte count is a mismatch. The sign is tested before the cast, because -1 would
    // become 2^64 - 1.
    return attachment->contentSHA256 == reference.sha256 && attachment->byteCount && *attachment->byteCount >= 0 &&
           static_cast<std::uint64_t>(*attachment->byteCount) == reference.byteCount &&
           attachment->format == KORVELAttachmentFormat::image;
}

// Takes its arguments by value so that they live in the coroutine frame while prepareOwned, which
// takes references, works on the executor.
Task<std::vector<ProviderImagePayload>> runPrepareOwned(KORVELRequestSnapshot snapshot, UUID sessionID,
                                                        std::optional<std::filesystem::path> applicationSupportOverride) {
    const std::stop_token token = co_await currentStopToken();
    co_return ProviderImagePayload::prepareOwned(snapshot, sessionID, applicationSupportOverride, token);
}

}  // namespace

Task<std::vector<ProviderImagePayload>> ProviderImagePayload::prepare(KORVELRequestSnapshot snapshot, UUID sessionID,
                                                                      std::optional<std::filesystem::path> applicationSupportOverride,
                                                                      Executor& executor) {
    const std::stop_token token = co_await currentStopToken();
    throwIfCancelled(token);
    // Without images nothing is read, decoded or encoded: no reason to leave the caller's executor.
    if (!snapshot.mediaReferences || snapshot.mediaReferences->empty()) {
        co_return prepareOwned(snapshot, sessionID, applicationSupportOverride, token);
    }
    // The bound task answers to this task's stop token, so cancelling the caller stops the work.
    std::vector<ProviderImagePayload> images =
        co_await runPrepareOwned(std::move(snapshot), sessionID, std::move(applicationSupportOverride)).on(executor);
    // A stop that arrives just as the work finishes still discards the result.
    throwIfCancelled(token);
    co_return images;
}

std::vector<ProviderImagePayload> ProviderImagePayload::prepareOwned(const KORVELRequestSnapshot& snapshot, const UUID& sessionID,
                                                                     const std::optional<std::filesystem::path>& applicationSupportOverride,
                                                                     const std::stop_token& token, const Hooks& hooks) {
    const std::vector<RuntimeMediaReference> references = snapshot.mediaReferences.value_or(std::vector<RuntimeMediaReference>{});
    std::set<UUID> distinct;
    for (const RuntimeMediaReference& reference : references) distinct.insert(reference.attachmentID);
    // The set drops repeats: two references to one attachment give sizes 2 and 1, and the request
    // is refused rather than reduced to one image.
    if (references.size() > maximumImageCount || distinct.size() != references.size()) {
        throw ProviderClientError::invalid(tooManyImages);
    }
    if (references.empty()) {
        throwIfCancelled(token);
        return {};
    }
    std::uint64_t total = 0;
    for (const RuntimeMediaReference& reference : references) {
        if (!matchesFrozenAttachment(reference, snapshot)) throw ProviderClientError::invalid(invalidReference);
        // Each term is at most 20 MiB and there are at most eight: the sum cannot wrap.
        total += reference.byteCount;
        // A total equal to the limit passes. Two images of 20 MiB reach 40 MiB at the second one
        // and are refused before either file is opened.
        if (total > maximumAggregateBytes) throw ProviderClientError::invalid(aggregateExceeded);
    }

    std::vector<ProviderImagePayload> payloads;
    // Counted apart from total, because re-encoding can make an image larger than its file.
    std::uint64_t encodedTotal = 0;
    for (const RuntimeMediaReference& reference : references) {
        throwIfCancelled(token);
        // Never created here: a missing root only means the image is missing.
        const std::filesystem::path root = KORVELManagedAttachmentStorage::applicationRoot(applicationSupportOverride, false);
        const std::filesystem::path attachments = root / "Sessions" / sessionID.uuidString() / "Attachments";
        const std::filesystem::path file = attachments / reference.managedRelativePath;
        // The path is checked again after verification and after the read, since a folder or file
        // on it can be replaced between these steps.
        validateContainment(file, root);
        try {
            KORVELManagedMediaVerifier::Hooks verification;
            verification.stopToken = token;
            // This pass does not stand in for the hash in readVerifiedCopy, which opens the file
            // anew and must prove the bytes it returns.
            KORVELManagedMediaVerifier::verify(attachments, reference.managedRelativePath, reference.byteCount, reference.sha256,
                                               verification);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            // A failure that coincides with a requested stop is reported as cancellation, not as a
            // damaged image.
            throwIfCancelled(token);
            throw ProviderClientError::invalid(unverified);
        }
        if (hooks.afterVerification) hooks.afterVerification(file);
        validateContainment(file, root);
        std::vector<std::uint8_t> bytes = readVerifiedCopy(file, reference, token, hooks);
        validateContainment(file, root);

        const KORVELAttachmentReference* attachment = frozenAttachment(reference, snapshot);
        // Every reference was matched to an attachment in the first loop, so the ID is merely a
        // fallback.
        const std::string displayName = attachment ? attachment->displayName : reference.attachmentID.uuidString();
        ProviderImagePayload payload = normalized(bytes, reference, displayName, token);
        bytes = {};
        encodedTotal += payload.bytes.size();  // at most eight terms of at most 20 MiB
        // Checked after each image, so a request that is already too large does not go on to
        // decode the rest.
        if (encodedTotal > maximumAggregateBytes) throw ProviderClientError::invalid(normalizedAggregateExceeded);
        payloads.push_back(std::move(payload));
        // Offers other threads a turn between images, each of which costs hashing, decoding and
        // encoding.
        std::this_thread::yield();
    }
    throwIfCancelled(token);
    return payloads;
}

}  // namespace korvel
