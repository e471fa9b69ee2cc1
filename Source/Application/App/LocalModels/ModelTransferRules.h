#pragma once

#include <cstdint>
#include <optional>

#include "KORVELCore/Foundation/Date.h"
#include "LocalModels/ModelDownloadURLError.h"
#include "LocalModels/ModelResponseDisposition.h"
#include "KORVELNetworking/HTTPResponseHead.h"

namespace korvel {

// The rules that judge a model file response before any of its body is written, and decide which
// failures are worth waiting out. Pure functions of their arguments; any thread. Header names are
// matched without regard to letter case.

// Whether to append a response's body to the `existingBytes` already in the target file, start the
// file over, or refuse the response, for a file declared as `expectedBytes`. Only a request for
// the rest of an incomplete file (0 <= existing < expected) can be accepted; a Content-Length,
// when present, must be the remaining count in plain decimal; a 206 answer must carry exactly the
// range asked for; a 200 answer restarts a partial file. Every refusal carries `invalidResponse`.
ModelResponseDisposition transferDisposition(const HTTPResponseHead& response, std::int64_t existingBytes, std::int64_t expectedBytes);

// The delay a response's Retry-After asks for, in 0...3600 seconds: a non-negative decimal number
// (capped), or an HTTP date counted from `now` (raised to 0 when past, capped). None without the
// header, for a negative number, or for a value that is neither.
std::optional<double> retryAfterSeconds(const HTTPResponseHead& response, Date now);

// True for the failures that go away by themselves (timeouts, lost or missing connections, host
// look-ups, an unavailable resource and the mobile-data refusals); false for cancellation, bad
// addresses, TLS and certificate failures, bad responses and anything unknown.
bool isRecoverableNetworkError(ModelDownloadURLError::Code code);

// The installer's judgement of a model file response: 408, 429 and every 5xx status refuse it as a
// resumable interruption ("The model server returned HTTP 503.") with the server's Retry-After;
// every other status goes to `transferDisposition`.
ModelResponseDisposition modelResponseDisposition(const HTTPResponseHead& response, std::int64_t existingBytes, std::int64_t expectedBytes,
                                                  Date now);

}  // namespace korvel
