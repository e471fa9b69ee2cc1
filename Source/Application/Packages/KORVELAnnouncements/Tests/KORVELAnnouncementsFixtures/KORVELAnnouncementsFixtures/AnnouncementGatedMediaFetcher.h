#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "KORVELAnnouncements/AnnouncementMediaFetching.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Async/Task.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel::test {

// Answers every fetch with `answer` (or `failure`) once the test opens the gate; counts the
// fetches and the ones that saw their cancellation.
struct GatedFetcher final : AnnouncementMediaFetching {
    AnnouncementMediaFetchResult answer;
    std::exception_ptr failure;
    bool gated = true;
    OneShot<std::monostate> gate;
    int requests = 0;
    int cancelled = 0;
    std::vector<std::string> urls;

    Task<AnnouncementMediaFetchResult> fetch(std::string url, std::int64_t) override {
        ++requests;
        urls.push_back(url);
        if (gated) {
            const OneShot<std::monostate> waitFor = gate;
            try {
                co_await waitFor;
            } catch (const CancellationError&) {
                ++cancelled;
                throw;
            }
        }
        if (failure) std::rethrow_exception(failure);
        co_return answer;
    }
    void open() {
        gate.succeed({});
        gate = OneShot<std::monostate>();
    }
};

}  // namespace korvel::test
