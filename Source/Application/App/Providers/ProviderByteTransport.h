#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KORVELPlatform/Async/Task.h"
#include "KORVELNetworking/HTTPResponseHead.h"
#include "Providers/ProviderHTTPBytes.h"
#include "Providers/ProviderPrivacyGate.h"

namespace korvel {

// One Client HTTP request as the transport sends it.
struct ProviderByteRequest {
    std::string method = "GET";
    std::string url;                          // http or https
    std::vector<HTTPHeaderField> headerFields;  // sent as given, in order
    std::string body;
    // Both the connect time-out and the idle time-out: a transfer that receives no byte for this
    // long fails with `timedOut`.
    std::chrono::milliseconds timeout{60000};
    // Opens a new connection instead of reusing one. A request that must never be sent twice
    // needs it: on a reused connection that dies before any answer, libcurl sends it again.
    bool freshConnection = false;
    // A reader 4096 chunks behind pauses the transfer until it has taken the backlog below half,
    // instead of failing it; time spent paused is no idle time. The byte cap still holds.
    bool pausesForSlowReader = false;
};

// The bounded byte transport of Client requests over libcurl: one thread with one multi handle,
// started with the first transfer. Every transfer is started through the Private Mode gate and
// cancelled by it; it follows no redirect (a 3xx is the head), speaks http and https only,
// verifies TLS peers and hosts, keeps no cookies, reads no .netrc, asks for no encoding and never
// proxies loopback. A body past its byte cap fails the transfer; so does a reader more than 4096
// chunks behind, unless the request asks to pause for it. Any thread.
class ProviderByteTransport final {
public:
    struct Options {
        // Certificates trusted instead of the system's CA bundle (tests with their own CA).
        std::optional<std::filesystem::path> caFile;
        // The most connections open to one host at a time; none: no limit.
        std::optional<long> maximumConnectionsPerHost;
    };

    struct Opened {
        ProviderHTTPBytes bytes;
        HTTPResponseHead head;
    };

    explicit ProviderByteTransport(std::shared_ptr<ProviderPrivacyGate> gate = ProviderPrivacyGate::shared(), Options options = {});
    // Stops every transfer and joins the thread.
    ~ProviderByteTransport();
    ProviderByteTransport(const ProviderByteTransport&) = delete;
    ProviderByteTransport& operator=(const ProviderByteTransport&) = delete;

    // Sends `request` and returns once its final head (interim 1xx heads skipped) arrived, before
    // any body is read. Throws PrivateModeError before anything is sent (Private Mode on, or the
    // permit older than a switch) and at every later step; CancellationError when the calling
    // task is cancelled (the connection is then closed); ProviderURLError for a failure below
    // HTTP, `badServerResponse` for a head over 64 KiB or none at all.
    Task<Opened> open(ProviderByteRequest request, ProviderPrivacyPermit permit, std::int64_t maximumBytes);

    // The transfers not finished yet.
    std::size_t transferCount() const;
    // How many times a transfer was paused for a reader behind, since the transport was made.
    std::size_t pauseCount() const;

    struct Engine;

private:
    std::shared_ptr<Engine> engine_;
};

}  // namespace korvel
