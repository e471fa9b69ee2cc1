#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The "decoder" stage of tokenizer.json: turns the vocabulary entries of a token list back into
// text. Each step maps a list of strings to a list of strings; the caller joins the result.
// Strings between steps may hold bytes that are not yet valid UTF-8 (byte-level and byte
// fallback tokens); the caller repairs them at the end. Immutable and thread-safe.
namespace korvel::tokenizers {

class TokenDecoder {
public:
    virtual ~TokenDecoder() = default;
    virtual void decode(std::vector<std::string>& tokens) const = 0;
};

// ByteLevel, Replace, ByteFallback, Fuse, Strip, Metaspace and Sequence. Null gives nullptr.
// Throws KORVELTokenizerError.
// `depth` counts the Sequences around this description; one nested deeper than
// `maximumComponentNesting` is refused as an invalid configuration.
std::unique_ptr<TokenDecoder> makeTokenDecoder(const nlohmann::json& description, int depth = 0);

}  // namespace korvel::tokenizers
