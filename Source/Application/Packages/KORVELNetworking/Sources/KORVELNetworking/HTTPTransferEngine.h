#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELNetworking/HTTPResponseHead.h"
#include "KORVELPlatform/Async/AsyncStream.h"
#include "KORVELPlatform/Async/OneShot.h"

namespace korvel {

// One HTTP request as the engine sends it.
struct HTTPTransferRequest {
    std::string method = "GET";
    std::string url;
    // Sent as given, in order. A field with an empty value is sent as "Name:", which removes
    // libcurl's own field of that name ("Accept:" sends no Accept at all).
    std::vector<HTTPHeaderField> headerFields;
    std::string body;
    // Both the connect time-out and the idle time-out: a transfer that receives no byte for this
    // long fails with `timedOut`.
    std::chrono::milliseconds timeout{60000};
    // The whole exchange, head and body; none: no limit beyond the idle one.
    std::optional<std::chrono::milliseconds> totalTimeout;
    // Opens a new connection instead of reusing one.
    bool freshConnection = false;
    // A reader 4096 chunks behind pauses the transfer until it has taken the backlog below half,
    // instead of failing it; time spent paused is no idle time. The byte cap still holds.
    bool pausesForSlowReader = false;
    // libcurl's protocol list ("https"); none: the baseline's http and https.
    std::optional<std::string> protocols;
    // Certificates trusted instead of the engine's (tests with their own CA). Never a switch that
    // skips verification.
    std::optional<std::filesystem::path> caFile;
};

// Why the engine ended a transfer; the engine's owner turns it into its own error.
struct HTTPTransferFailure {
    enum class Kind {
        cancelled,          // stopped by its owner or its reader
        badServerResponse,  // a head over 64 KiB, malformed, or none at all
        overCap,            // the body passed its byte cap
        readerBehind,       // the reader was 4096 chunks behind
        timedOut,           // idle or total limit
        setupFailed,        // libcurl refused the request's options
        curl,               // a failure below HTTP: `code` and `osErrno` say which
    };
    Kind kind = Kind::cancelled;
    CURLcode code = CURLE_OK;
    long osErrno = 0;
};

// The application's one libcurl engine: one thread with one multi handle, started with the first
// transfer, gathering each response's final head (interim 1xx heads skipped) and handing the body
// over chunk by chunk under a byte cap. It follows no redirect (a 3xx is the head), verifies TLS
// peers and hosts, keeps no cookies, reads no .netrc, asks for no encoding and never proxies
// loopback. Any thread.
class HTTPTransferEngine final {
public:
    struct Options {
        // Certificates trusted instead of the system's CA bundle, for every transfer.
        std::optional<std::filesystem::path> caFile;
        // The most connections open to one host at a time; none: no limit.
        std::optional<long> maximumConnectionsPerHost;
        // The error a failure ends a transfer with (head and body stream alike).
        std::function<std::exception_ptr(const HTTPTransferFailure&)> failure;
    };

    // What the owner of one transfer hears, on the engine's thread.
    class Observer {
    public:
        virtual ~Observer() = default;
        // Before the final head is delivered and before each chunk is; throwing ends the transfer
        // with that error.
        virtual void check() {}
        // The final head, just before it is delivered; throwing ends the transfer with that error.
        virtual void headArrived(const HTTPResponseHead& head) { (void)head; }
        // Each chunk of the body, after `check`: true when the observer keeps the chunk itself,
        // which then never reaches `chunks` (the stream still ends or fails as it would). Saves a
        // copy and a hand-over per chunk for owners that want the whole body anyway. Throwing
        // ends the transfer with that error.
        virtual bool keep(std::string_view chunk) {
            (void)chunk;
            return false;
        }
        // Each time the transfer is ended (the first call ends it).
        virtual void ended() {}
    };

    class Transfer;
    struct Prepared {
        std::shared_ptr<Transfer> transfer;
        OneShot<HTTPResponseHead> head;
        AsyncStream<std::string> chunks;
    };

    explicit HTTPTransferEngine(Options options);
    // Stops every transfer and joins the thread; `shutdown` does it early (later calls do nothing).
    ~HTTPTransferEngine();
    void shutdown();
    HTTPTransferEngine(const HTTPTransferEngine&) = delete;
    HTTPTransferEngine& operator=(const HTTPTransferEngine&) = delete;

    // A transfer known to the engine but not started yet. A reader that stops reading `chunks`
    // cancels it.
    Prepared prepare(HTTPTransferRequest request, std::int64_t maximumBytes, std::shared_ptr<Observer> observer = {});
    void start(const std::shared_ptr<Transfer>& transfer);
    // Ends the transfer with `error` (first end wins) and closes its connection.
    void cancel(const std::shared_ptr<Transfer>& transfer, std::exception_ptr error);
    // The reader took a chunk (for transfers that pause for their reader); any thread.
    static void chunkTaken(const std::shared_ptr<Transfer>& transfer);
    // Unique among the transfers of the process.
    static std::uint64_t identifier(const Transfer& transfer);
    // The URL the final head came from; set before the head is delivered.
    static std::string effectiveURL(const Transfer& transfer);
    static const HTTPTransferRequest& request(const Transfer& transfer);

    // The transfers not finished yet.
    std::size_t transferCount() const;
    // How many times a transfer was paused for a reader behind.
    std::size_t pauseCount() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace korvel
