#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

// The "post_processor" stage of tokenizer.json, for single sequences: adds the special tokens a
// template names around the encoded ids (a leading BOS). Immutable and thread-safe.
namespace korvel::tokenizers {

class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    virtual void process(std::vector<std::int32_t>& ids) const = 0;
};

// TemplateProcessing, ByteLevel (no change to ids), BertProcessing, RobertaProcessing and
// Sequence. Null gives nullptr. Throws KORVELTokenizerError.
// `depth` counts the Sequences around this description; one nested deeper than
// `maximumComponentNesting` is refused as an invalid configuration.
std::unique_ptr<PostProcessor> makePostProcessor(const nlohmann::json& description, int depth = 0);

}  // namespace korvel::tokenizers
