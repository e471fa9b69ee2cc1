#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// A failure that a Session worker reported for one request (a `failed` line): the worker's own
// text, or the generic unavailability text when it gave none. The worker stays in use.
class SessionWorkerReportedError final : public Error {
public:
    static constexpr std::string_view domain = "app.korvel.Tessary.session-worker";
    static constexpr int code = 1;

    explicit SessionWorkerReportedError(std::string text) : text_(std::move(text)) {}
    std::string description() const override { return text_; }

private:
    std::string text_;
};

}  // namespace korvel
