#pragma once

#include <exception>
#include <vector>

#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELPlatform/Async/AsyncStream.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel::test {

// Everything a stream yielded and how it ended (no error: a normal end).
struct CollectedStream {
    std::vector<RuntimeEvent> events;
    std::exception_ptr error;
};

// Reads `stream` to its end; `stopAfter` events make the consumer stop listening early.
inline Task<CollectedStream> collect(AsyncStream<RuntimeEvent> stream, std::size_t stopAfter = SIZE_MAX) {
    CollectedStream collected;
    try {
        while (collected.events.size() < stopAfter) {
            auto event = co_await stream.next();
            if (!event) break;
            collected.events.push_back(std::move(*event));
        }
    } catch (...) {
        collected.error = std::current_exception();
    }
    co_return collected;
}

inline std::vector<RuntimeEventKind> kindsOf(const std::vector<RuntimeEvent>& events) {
    std::vector<RuntimeEventKind> kinds;
    for (const auto& event : events) kinds.push_back(event.kind);
    return kinds;
}

}  // namespace korvel::test
