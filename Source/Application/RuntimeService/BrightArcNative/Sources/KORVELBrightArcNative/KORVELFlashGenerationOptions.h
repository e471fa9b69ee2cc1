#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/StructuredOutput/KORVELFlashJSON.h"

namespace korvel::brightarc {

// The output format a request asks for: any JSON object ("json_object", with an optional schema
// it must also meet) or a document of one schema ("json_schema").
struct KORVELFlashStructuredOutput {
    std::string kind;
    std::optional<std::string> name;
    std::optional<KORVELFlashJSON> schema;
    bool strict = true;

    friend bool operator==(const KORVELFlashStructuredOutput&, const KORVELFlashStructuredOutput&) = default;
};

// How one BrightArc request generates beyond temperature and the top-p and top-k cut: further
// sampling shaping, stop strings, thinking, the output format and tool calling. A plain value.
struct KORVELFlashGenerationOptions {
    float minP = 0;
    float frequencyPenalty = 0;
    float presencePenalty = 0;
    float repetitionPenalty = 1;
    std::vector<std::string> stop;
    bool enableThinking = false;
    std::optional<std::string> reasoningEffort;
    bool preserveThinking = true;
    std::optional<KORVELFlashStructuredOutput> responseFormat;
    std::string toolChoice = "none";
    bool parallelToolCalls = true;

    // The checks across fields, KORVELFlashError "invalid_generation_options" on the first that
    // fails: minP from 0 to 1; both penalties finite from −2 to 2; a finite repetition penalty
    // above 0; at most 4 stop strings, none empty; a reasoning effort only with thinking on, and
    // then "low", "medium" or "xhigh".
    void validate() const;

    friend bool operator==(const KORVELFlashGenerationOptions&, const KORVELFlashGenerationOptions&) = default;
};

// Field names as keys; every non-optional field is required when decoding, absent optionals are
// left out when encoding.
JSON toJSON(const KORVELFlashStructuredOutput& value);
void fromJSON(const JSON& json, KORVELFlashStructuredOutput& out);
JSON toJSON(const KORVELFlashGenerationOptions& value);
void fromJSON(const JSON& json, KORVELFlashGenerationOptions& out);

// 32-bit float fields travel as JSON numbers; decoding refuses a value that is not finite as a
// 32-bit float.
JSON encodeFloat(float value);
float decodeFloat(const JSON& json);
// The required float under `key`, failing with the key in its path.
float requiredFloat(const JSONObjectReader& reader, std::string_view key);

}  // namespace korvel::brightarc
