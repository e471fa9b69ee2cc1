#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "KORVELPlatform/Error.h"

namespace korvel {

using JSON = nlohmann::json;

// The JSON reader's own error: the text is not well-formed JSON, repeats a key inside one object,
// or (where the caller asks for it) has something other than an object or an array at the top or
// nests deeper than it allows.
class JSONReaderError final : public Error {
public:
    enum class Kind { syntax, duplicateKey, topLevelNotContainer, tooDeep };

    JSONReaderError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    std::string description() const override;
    Kind kind() const { return kind_; }
    // Where and why reading stopped; for logs and tests, never shown as the message.
    const std::string& detail() const { return detail_; }

private:
    Kind kind_;
    std::string detail_;
};

struct JSONReadOptions {
    // Accept only an object or an array as the whole document.
    bool requireContainerAtTop = false;
    // The most objects and arrays open at once; 0 for no bound. Reading stops at the first
    // container past it (tooDeep), before the rest of the text is built into a document.
    std::size_t maximumDepth = 0;
};

// Reads one JSON document from UTF-8 text. Numbers keep their exact 64-bit integer value when
// they are integers; invalid UTF-8, trailing content and an object with a repeated key are
// refused. Iterative: deep nesting cannot overflow the stack. Throws JSONReaderError.
JSON readJSON(std::string_view text, JSONReadOptions options = {});

}  // namespace korvel
