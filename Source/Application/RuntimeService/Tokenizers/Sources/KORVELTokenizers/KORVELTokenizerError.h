#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// Why a tokenizer could not be loaded or used. Chat-template failures have their own type
// (KORVELChatTemplateError), except the missing template, which belongs to the tokenizer because
// it is a property of the model folder.
class KORVELTokenizerError final : public Error {
public:
    enum class Kind {
        // The folder holds neither chat_template.jinja nor a "chat_template" in
        // tokenizer_config.json.
        missingChatTemplate,
        // A required file is absent or unreadable; `detail` names it.
        missingFile,
        // A file is not valid JSON or lacks what a tokenizer needs; `detail` says what.
        invalidConfiguration,
        // A component type or option this library does not implement; strict loading refuses
        // rather than tokenising differently from the model's own tokenizer.
        unsupportedComponent,
    };

    KORVELTokenizerError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string description() const override;

private:
    Kind kind_;
    std::string detail_;
};

}  // namespace korvel
