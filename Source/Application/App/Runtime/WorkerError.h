#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// The per-Session worker client's own failures, each with the text the user sees.
class WorkerError final : public Error {
public:
    enum class Case {
        transportFailure,           // carries the system's text
        missingEmbeddedExecutable,
        startupTimedOut,
        invalidHandshake,
        unavailable,
        invalidMessage,
        replyTimedOut,
    };

    explicit WorkerError(Case kind) : case_(kind) {}
    static WorkerError transportFailure(std::string message);

    Case kind() const { return case_; }
    const std::string& message() const { return message_; }
    std::string description() const override;

    friend bool operator==(const WorkerError& a, const WorkerError& b) {
        return a.case_ == b.case_ && a.message_ == b.message_;
    }

private:
    Case case_;
    std::string message_;
};

}  // namespace korvel
