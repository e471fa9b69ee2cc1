#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Attachments/KORVELMedia.h"

namespace korvel {

// The per-request JSON configuration of the pinned BrightArc model, carried by preflight and
// generate commands: sampling values, stop strings, the thinking switch, tools and tool choice,
// a response format and earlier messages. It has exactly one accepted text form, its canonical
// form (compact, keys sorted, "/" unescaped, values kept as read), so application and runtime
// agree byte for byte on what a request asked for. Absent keys stay absent; the engine applies
// its own defaults.
struct RuntimeBrightArcRequest {
    static constexpr std::string_view modelID = "CM-QWEN38-BRIGHT-ARC-4B";
    // The pinned checkpoint revision (BrightArcPinnedModel::production()).
    static const std::string& revision();
    static constexpr std::uint64_t maximumConfigurationBytes = 8388608;

    std::string configurationJSON;  // canonical once made through `make` or decoding

    // Canonicalises the text. Fails with RuntimeContractError(invalidCommand) for any shape, type,
    // range or size fault; with JSONReaderError for text that is not JSON (a repeated key
    // included); and with the errors of the bounded JSON parser, the tool envelope and grammar
    // compilation, unchanged.
    // For a request about to run or being edited: the tool envelope and the response format's
    // schema are compiled under `KORVELFlashJSONSchema::requireAvailableMemory`, so high pressure
    // or too little memory refuses it with "schema_memory_unavailable".
    static RuntimeBrightArcRequest make(std::string_view configurationJSON);
    static std::string canonical(std::string_view configurationJSON);
    // The same text by every rule except the two grammar compiles, so it never samples memory:
    // for reading stored or forwarded records, whose requests are checked in full by `validate()`
    // before they run.
    static std::string canonicalForReading(std::string_view configurationJSON);

    // Throws RuntimeContractError(invalidCommand) unless the kept text is its own canonical form;
    // failures of canonicalisation pass through unchanged.
    void validate() const;
    // The "enableThinking" Boolean of the configuration; false when absent, not a Boolean, or
    // when the text does not read as a JSON object. Never fails.
    bool thinkingEnabled() const;

    // The digest that binds a generate command to the memory reservation of its preflight: the
    // transmitted-payload digest, with the configuration and companion instructions chained on
    // when present. 64 lower-case hex characters; never fails.
    static std::string payloadFingerprint(std::string_view prompt, const std::vector<RuntimeMediaReference>& media,
                                          const std::optional<RuntimeBrightArcRequest>& configuration,
                                          const std::optional<std::string>& instructions);

    friend bool operator==(const RuntimeBrightArcRequest&, const RuntimeBrightArcRequest&) = default;
};

// {"configurationJSON": text}; decoding canonicalises with `canonicalForReading`, so reading a
// record never depends on memory or pressure.
JSON toJSON(const RuntimeBrightArcRequest& request);
void fromJSON(const JSON& json, RuntimeBrightArcRequest& out);

}  // namespace korvel

template <>
struct std::hash<korvel::RuntimeBrightArcRequest> {
    std::size_t operator()(const korvel::RuntimeBrightArcRequest& request) const noexcept {
        return std::hash<std::string>()(request.configurationJSON);
    }
};
