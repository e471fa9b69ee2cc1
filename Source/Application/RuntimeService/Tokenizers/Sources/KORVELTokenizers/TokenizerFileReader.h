#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Reads tokenizer.json in one pass. The model's vocabulary and merges (hundreds of thousands of
// entries, most of the file) go straight into flat lists instead of a JSON tree, which makes
// loading a large tokenizer several times faster; everything else becomes an ordinary tree.
namespace korvel::tokenizers {

struct TokenizerFile {
    nlohmann::json document;  // without "model"."vocab" and "model"."merges"
    std::vector<std::pair<std::string, std::int64_t>> vocabulary;
    std::vector<std::pair<std::string, std::string>> merges;
    bool hasVocabulary = false;
    bool hasMerges = false;
};

// How deeply the objects and lists of tokenizer.json may nest. Real files stay near ten levels;
// the bound keeps every later walk over the tree (building, copying, freeing) shallow.
inline constexpr std::size_t maximumDocumentDepth = 256;

// Throws KORVELTokenizerError (invalidConfiguration) for text that is not JSON, a document nested
// deeper than `maximumDocumentDepth`, or a vocabulary or merge list of the wrong shape.
TokenizerFile readTokenizerFile(std::string_view text);

}  // namespace korvel::tokenizers
