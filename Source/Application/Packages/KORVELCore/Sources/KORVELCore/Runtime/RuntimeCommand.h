#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"
#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Runtime/RuntimeReasoningRequest.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

enum class RuntimeCommandKind {
    negotiate,
    load,
    preflight,
    queueStatus,
    invalidateSessionQueue,
    generate,
    cancel,
    unload,
    configureMemory,
    configureExternalMemoryHeadroom,
    configureFallback,
    configureModelRetention,
};

template <>
struct EnumCoding<RuntimeCommandKind> {
    using K = RuntimeCommandKind;
    static constexpr std::array<std::pair<K, std::string_view>, 12> cases{{
        {K::negotiate, "negotiate"},
        {K::load, "load"},
        {K::preflight, "preflight"},
        {K::queueStatus, "queueStatus"},
        {K::invalidateSessionQueue, "invalidateSessionQueue"},
        {K::generate, "generate"},
        {K::cancel, "cancel"},
        {K::unload, "unload"},
        {K::configureMemory, "configureMemory"},
        {K::configureExternalMemoryHeadroom, "configureExternalMemoryHeadroom"},
        {K::configureFallback, "configureFallback"},
        {K::configureModelRetention, "configureModelRetention"},
    }};
};

// One request of the application to the runtime. The builder states every field; nothing has a
// default beyond absence. An absent and an empty `media` list mean the same to every rule.
// Both sides call validate() before sending, executing or forwarding; a command that fails is
// never executed.
struct RuntimeCommand {
    std::int64_t protocolVersion = 0;
    UUID requestID;
    RuntimeCommandKind kind = RuntimeCommandKind::negotiate;
    std::optional<UUID> sessionID;
    std::optional<std::string> modelID;
    std::optional<std::string> revision;
    std::optional<std::string> prompt;
    std::optional<std::int64_t> maxTokens;
    std::optional<std::uint64_t> configuredMemoryBytes;
    std::optional<std::uint64_t> externalMemoryHeadroomBytes;
    std::optional<bool> keepInMemory;
    std::optional<std::vector<RuntimeMediaReference>> media;
    std::optional<RuntimeReasoningRequest> reasoning;
    std::optional<RuntimeBrightArcRequest> brightArc;
    std::optional<std::string> instructions;

    static constexpr std::int64_t maximumGenerateTokens = 262144;
    static constexpr std::size_t maximumInstructionsBytes = 8192;
    static constexpr std::uint64_t minimumConfiguredMemoryBytes = 4294967296ULL;     // 4 GiB
    static constexpr std::uint64_t maximumConfiguredMemoryBytes = 128849018880ULL;   // 120 GiB

    // Checks in a fixed order and throws the first failure as RuntimeContractError: the protocol
    // version (incompatibleProtocol) before anything else, then instructions, the BrightArc
    // configuration (whose own errors pass through unchanged), the reasoning request, the media
    // list (invalidMediaReference), and the rules of the kind (invalidCommand). Pure.
    void validate() const;

    friend bool operator==(const RuntimeCommand&, const RuntimeCommand&) = default;
};

// Writes the three required keys and every present optional. Reading requires "protocolVersion",
// "requestID" and "kind", ignores unknown keys and does not validate.
JSON toJSON(const RuntimeCommand& command);
void fromJSON(const JSON& json, RuntimeCommand& out);

}  // namespace korvel
