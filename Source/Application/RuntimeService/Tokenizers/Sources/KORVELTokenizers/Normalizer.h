#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

// The "normalizer" stage of tokenizer.json: rewrites a text segment before it is split into
// words. Immutable after construction and safe to share between threads.
namespace korvel::tokenizers {

class Normalizer {
public:
    virtual ~Normalizer() = default;
    // Rewrites `text` (valid UTF-8) in place.
    virtual void normalize(std::string& text) const = 0;
};

// Builds the normalizer a tokenizer.json object describes: NFC, NFD, NFKC, NFKD, Lowercase,
// Replace (String or Regex pattern), Prepend, Strip and Sequence. Null gives nullptr. Throws
// KORVELTokenizerError for an unknown type or a malformed description.
// `depth` counts the Sequences around this description; one nested deeper than
// `maximumComponentNesting` is refused as an invalid configuration.
std::unique_ptr<Normalizer> makeNormalizer(const nlohmann::json& description, int depth = 0);

}  // namespace korvel::tokenizers
