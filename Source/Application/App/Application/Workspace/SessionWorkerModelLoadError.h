#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "KORVELPlatform/Error.h"
#include "Runtime/SessionWorkerReportedError.h"

namespace korvel {

// A Session worker answered a model load with something other than `ready`: the runtime's own
// message, or the generic load text when it gave none.
class SessionWorkerModelLoadError final : public Error {
public:
    static constexpr std::string_view domain = SessionWorkerReportedError::domain;
    static constexpr int code = 2;
    static constexpr std::string_view defaultMessage = "KORVEL could not load the selected Local model.";

    explicit SessionWorkerModelLoadError(std::optional<std::string> message) : message_(std::move(message)) {}
    std::string description() const override { return message_ ? *message_ : std::string(defaultMessage); }

private:
    std::optional<std::string> message_;
};

}  // namespace korvel
