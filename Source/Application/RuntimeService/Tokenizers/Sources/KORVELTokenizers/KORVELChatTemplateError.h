#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// Why a chat template could not be compiled or rendered. Templates arrive with downloaded
// models, so every limit breach is an ordinary error, never a crash or a hang.
class KORVELChatTemplateError final : public Error {
public:
    enum class Kind {
        syntax,                 // the template does not parse; `line` says where
        render,                 // a type error, an undefined value used, an unsupported call
        raisedException,        // the template called raise_exception; `message` is its text
        stepLimitExceeded,      // too many statements or loop iterations
        recursionLimitExceeded, // macros or expressions nested too deeply
        outputLimitExceeded,    // the output or a string value grew past the limit
    };

    KORVELChatTemplateError(Kind kind, std::string message = {}, int line = 0)
        : kind_(kind), message_(std::move(message)), line_(line) {}

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    int line() const { return line_; }
    std::string description() const override;

private:
    Kind kind_;
    std::string message_;
    int line_;
};

}  // namespace korvel
