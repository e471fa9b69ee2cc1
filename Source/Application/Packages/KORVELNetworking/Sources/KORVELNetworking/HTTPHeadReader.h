#pragma once

#include <cstddef>
#include <string_view>

#include "KORVELNetworking/HTTPResponseHead.h"

namespace korvel {

// Gathers the header lines of a response, as libcurl hands them over one at a time, into
// `HTTPResponseHead`s: every status line starts a head afresh and the blank line ends it. The
// bytes of all heads since `startResponse` count against one bound, so interim heads cannot
// stretch it. One transfer's thread.
class HTTPHeadReader final {
public:
    enum class Step {
        partial,    // a status line or a field; more to come
        interim,    // a 1xx head ended
        complete,   // any other head ended; `head()` holds it
        malformed,  // a status line without a three-digit code
        tooLarge,   // past the bound
    };

    explicit HTTPHeadReader(std::size_t maximumBytes) : maximumBytes_(maximumBytes) {}

    // One line, with or without its line break.
    Step add(std::string_view line);
    const HTTPResponseHead& head() const { return head_; }
    // A followed redirect: the next head belongs to a new response with a bound of its own.
    void startResponse() { bytes_ = 0; }

private:
    std::size_t maximumBytes_;
    std::size_t bytes_ = 0;
    HTTPResponseHead head_;
};

}  // namespace korvel
