#include "Providers/ProviderImagePayload.h"

#include <algorithm>
#include <set>

#include "KORVELPlatform/Cancellation.h"
#include "Providers/ProviderClientError.h"

namespace korvel {

namespace {

constexpr const char* tooManyImages = "A provider request can contain at most eight distinct images. Remove images and send again.";
constexpr const char* invalidReference =
    "An image reference is invalid, exceeds the 20 MiB per-image limit, or no longer matches the frozen request. Remove and reattach it.";
constexpr const char* aggregateExceeded = "Selected images exceed the 32 MiB aggregate limit. Remove images and send again.";
constexpr const char* undecodable = "The image could not be decoded for the provider request.";

void throwIfCancelled(const std::stop_token& token) {
    if (token.stop_requested()) throw CancellationError();
}

bool matchesFrozenAttachment(const RuntimeMediaReference& reference, const KORVELRequestSnapshot& snapshot) {
    if (reference.kind != KORVELMediaKind::image || !reference.validate()) return false;
    if (reference.byteCount > ProviderImagePayload::maximumImageBytes) return false;
    const auto attachment = std::find_if(snapshot.attachmentReferences.begin(), snapshot.attachmentReferences.end(),
                                         [&](const KORVELAttachmentReference& candidate) { return candidate.id == reference.attachmentID; });
    if (attachment == snapshot.attachmentReferences.end()) return false;
    return attachment->contentSHA256 == reference.sha256 && attachment->byteCount &&
           *attachment->byteCount >= 0 && static_cast<std::uint64_t>(*attachment->byteCount) == reference.byteCount &&
           attachment->format == KORVELAttachmentFormat::image;
}

}  // namespace

Task<std::vector<ProviderImagePayload>> ProviderImagePayload::prepare(KORVELRequestSnapshot snapshot, UUID,
                                                                      std::optional<std::filesystem::path>) {
    const std::stop_token token = co_await currentStopToken();
    throwIfCancelled(token);
    const std::vector<RuntimeMediaReference> references = snapshot.mediaReferences.value_or(std::vector<RuntimeMediaReference>{});
    std::set<UUID> distinct;
    for (const RuntimeMediaReference& reference : references) distinct.insert(reference.attachmentID);
    if (references.size() > maximumImageCount || distinct.size() != references.size()) {
        throw ProviderClientError::invalid(tooManyImages);
    }
    if (references.empty()) {
        throwIfCancelled(token);
        co_return std::vector<ProviderImagePayload>{};
    }
    std::uint64_t total = 0;
    for (const RuntimeMediaReference& reference : references) {
        if (!matchesFrozenAttachment(reference, snapshot)) throw ProviderClientError::invalid(invalidReference);
        // Each term is at most 20 MiB and there are at most eight: the sum cannot wrap.
        total += reference.byteCount;
        if (total > maximumAggregateBytes) throw ProviderClientError::invalid(aggregateExceeded);
    }
    throwIfCancelled(token);
    throw ProviderClientError::invalid(undecodable);
}

}  // namespace korvel
