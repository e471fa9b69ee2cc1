#pragma once

// Reads a streamed chat completion one line at a time: "data:" lines gather into an event, an
// empty line dispatches it, and each event is one JSON chunk of the OpenAI-compatible stream
// until "[DONE]". Strict: a chunk it cannot fully account for (an error object, several
// choices, a tool or function call, an unknown finish reason, content that is not text) fails
// the stream. A plain value for one response; one thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Providers/ProviderGenerationOutcome.h"

namespace korvel {

struct ProviderSSEDecoder {
    // The most data of one event, counting one byte per data line for its joining line feed.
    static constexpr std::size_t largestEvent = 524'288;

    ProviderGenerationOutcome outcome;
    std::string event;
    bool finished = false;              // "[DONE]" was seen
    bool receivedFinishReason = false;  // "stop", "length" or "content_filter" was seen

    // Takes one line without its terminator and returns the answer text it completes, if any
    // (possibly empty). Throws ProviderClientError `limit` (an event over 512 KiB) or
    // `invalidResponse`. Every line after "[DONE]" is ignored.
    std::optional<std::string> consume(std::string_view line);

private:
    std::optional<std::string> dispatch();
};

}  // namespace korvel
