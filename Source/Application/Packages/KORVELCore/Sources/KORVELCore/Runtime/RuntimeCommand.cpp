/*
 * Checks a runtime command against the rules of its kind and converts commands to and from JSON.
 * validate() first tests the parts that can accompany several kinds, then switches on the kind for
 * the fields it requires, and stops at the first failure without changing the command. Decoding
 * only fills fields, so a decoded command still has to go through validate() before it is acted
 * on.
 */
#include "KORVELCore/Runtime/RuntimeCommand.h"

#include <set>

#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELCore/Runtime/RuntimeContractError.h"
#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

namespace {

using Kind = RuntimeCommandKind;

[[noreturn]] void fail(RuntimeContractError::Case kind) { throw RuntimeContractError(kind); }

void require(bool condition) {
    if (!condition) fail(RuntimeContractError::Case::invalidCommand);
}

// False for an absent revision. Upper- and lower-case digits are both accepted.
bool isHexRevision(const std::optional<std::string>& revision) {
    if (!revision || revision->size() != 40) return false;
    for (const char c : *revision) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

bool isNonBlank(const std::optional<std::string>& text) { return text && !unicode::isWhitespaceOnly(*text); }

// The two kinds that may carry instructions, a BrightArc configuration or a reasoning request.
bool carriesModelOrGenerationOnly(Kind kind) { return kind == Kind::preflight || kind == Kind::generate; }

// No model named at all, or a non-empty identifier with a 40-digit hexadecimal revision.
bool satisfiesModelIdentityRule(const RuntimeCommand& command) {
    // A revision without a model is refused, as is a model without a revision.
    if (!command.modelID) return !command.revision.has_value();
    return !command.modelID->empty() && isHexRevision(command.revision);
}

// Stricter than satisfiesModelIdentityRule: leaving out both fields is not accepted, for kinds
// that must act on a particular model.
bool namesModelRevision(const RuntimeCommand& command) {
    return command.modelID && !command.modelID->empty() && isHexRevision(command.revision);
}

}  // namespace

void RuntimeCommand::validate() const {
    if (protocolVersion != RuntimeContract::protocolVersion) fail(RuntimeContractError::Case::incompatibleProtocol);

    if (instructions) {
        require(carriesModelOrGenerationOnly(kind));
        require(isNonBlank(instructions));
        // The limit counts bytes: text made of three-byte characters fits up to 2730 of them (8190
        // bytes), and one more is refused.
        require(instructions->size() <= maximumInstructionsBytes);
        require(instructions->find('\0') == std::string::npos);
    }

    if (brightArc) {
        require(carriesModelOrGenerationOnly(kind));
        // An absent optional compares unequal to a string, so this and the revision test also
        // refuse a configuration sent without its model.
        require(modelID == std::string(RuntimeBrightArcRequest::modelID));
        require(revision == RuntimeBrightArcRequest::revision());
        brightArc->validate();
        // Compared after the configuration has been validated. The two switches must agree, but
        // only if the reasoning request states one.
        if (reasoning && reasoning->modelThinkingEnabled) require(*reasoning->modelThinkingEnabled == brightArc->thinkingEnabled());
    }

    if (reasoning) {
        require(carriesModelOrGenerationOnly(kind));
        if (reasoning->contractVersion) {
            // A contract version must be positive and comes together with `enabled`; without a
            // version, neither `enabled` nor `modelThinkingEnabled` may be set.
            require(reasoning->enabled && *reasoning->contractVersion > 0);
        } else {
            require(!reasoning->enabled && !reasoning->modelThinkingEnabled);
        }
    }

    const bool hasMedia = media && !media->empty();
    if (hasMedia) {
        std::set<UUID> attachments;
        for (const auto& reference : *media) {
            // insert fails for an attachment listed twice. This runs before the switch, so a bad
            // reference is reported as a media fault even for a kind that allows no media.
            if (!attachments.insert(reference.attachmentID).second || !reference.validate()) {
                fail(RuntimeContractError::Case::invalidMediaReference);
            }
        }
    }

    // Each case names only what its kind needs or forbids. Other fields are not refused, so a
    // cancel carrying a prompt passes, and a kind without a case here would get no checks of its
    // own.
    switch (kind) {
        case Kind::negotiate:
        case Kind::queueStatus:
        case Kind::cancel:
            require(!hasMedia);
            break;
        case Kind::load:
            require(!hasMedia && namesModelRevision(*this));
            break;
        case Kind::preflight:
            // Zero tokens and any larger count are accepted here, while generate needs 1 to
            // 262144.
            require(sessionID && isNonBlank(prompt) && maxTokens && *maxTokens >= 0 && satisfiesModelIdentityRule(*this));
            break;
        case Kind::generate:
            require(sessionID && isNonBlank(prompt) && maxTokens && *maxTokens >= 1 && *maxTokens <= maximumGenerateTokens &&
                    satisfiesModelIdentityRule(*this));
            break;
        case Kind::invalidateSessionQueue:
            require(!hasMedia && sessionID);
            break;
        case Kind::unload:
        case Kind::configureFallback:
            // No model need be named, but a named one must have a full revision.
            require(!hasMedia && satisfiesModelIdentityRule(*this));
            break;
        case Kind::configureMemory:
            // Both bounds are inclusive.
            require(!hasMedia && configuredMemoryBytes && *configuredMemoryBytes >= minimumConfiguredMemoryBytes &&
                    *configuredMemoryBytes <= maximumConfiguredMemoryBytes);
            break;
        case Kind::configureExternalMemoryHeadroom:
            // Only presence is tested, so zero is a valid headroom.
            require(!hasMedia && externalMemoryHeadroomBytes);
            break;
        case Kind::configureModelRetention:
            // Tests that `keepInMemory` is present, not that it is true; false is a valid setting.
            require(!hasMedia && namesModelRevision(*this) && keepInMemory);
            break;
    }
}

JSON toJSON(const RuntimeCommand& command) {
    return JSONObjectWriter()
        .field("protocolVersion", command.protocolVersion)
        .field("requestID", command.requestID)
        .field("kind", command.kind)
        .optional("sessionID", command.sessionID)
        .optional("modelID", command.modelID)
        .optional("revision", command.revision)
        .optional("prompt", command.prompt)
        .optional("maxTokens", command.maxTokens)
        .optional("configuredMemoryBytes", command.configuredMemoryBytes)
        .optional("externalMemoryHeadroomBytes", command.externalMemoryHeadroomBytes)
        .optional("keepInMemory", command.keepInMemory)
        .optional("media", command.media)
        .optional("reasoning", command.reasoning)
        .optional("brightArc", command.brightArc)
        .optional("instructions", command.instructions)
        .take();
}

void fromJSON(const JSON& json, RuntimeCommand& out) {
    const JSONObjectReader reader(json);
    // Fields are read into a local and moved out at the end, so a failed read leaves `out` as it
    // was.
    RuntimeCommand value;
    reader.required("protocolVersion", value.protocolVersion);
    reader.required("requestID", value.requestID);
    reader.required("kind", value.kind);
    reader.optional("sessionID", value.sessionID);
    reader.optional("modelID", value.modelID);
    reader.optional("revision", value.revision);
    reader.optional("prompt", value.prompt);
    reader.optional("maxTokens", value.maxTokens);
    reader.optional("configuredMemoryBytes", value.configuredMemoryBytes);
    reader.optional("externalMemoryHeadroomBytes", value.externalMemoryHeadroomBytes);
    reader.optional("keepInMemory", value.keepInMemory);
    reader.optional("media", value.media);
    reader.optional("reasoning", value.reasoning);
    // Decoding this field canonicalises its text, so a faulty configuration already throws here,
    // before validate() is reached.
    reader.optional("brightArc", value.brightArc);
    reader.optional("instructions", value.instructions);
    out = std::move(value);
}

}  // namespace korvel
