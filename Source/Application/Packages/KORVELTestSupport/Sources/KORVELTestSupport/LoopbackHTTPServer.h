#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace korvel::test {

// One request as the server read it.
struct LoopbackRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;

    // The value of `name`, matched without regard to letter case; none when absent.
    std::optional<std::string> header(std::string_view name) const;
};

// What the server does for one path. Everything a well-behaved server would not do is here on
// purpose: a wrong length, a cut or dribbled body, a stall.
struct LoopbackResponse {
    enum class Framing { contentLength, chunked, closeDelimited };

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};  // sent as written, in order
    std::string body{};
    // When set, the body is this file's bytes instead, read a piece at a time as it is sent (at
    // most 1 MiB at once), so that a large body never sits in memory.
    std::optional<std::filesystem::path> bodyFile{};
    // Answers "Range: bytes=N-" with 206, its Content-Range and the body from N; a start at or
    // beyond the end gets 416.
    bool honourRange = false;
    Framing framing = Framing::contentLength;
    // Sent as the Content-Length instead of the body's true length.
    std::optional<std::string> contentLength{};
    // The connection closes after this many body bytes.
    std::optional<std::size_t> dropAfter{};
    // After this many body bytes the server waits `pause` (flushing what it sent first).
    std::optional<std::size_t> pauseAt{};
    std::chrono::milliseconds pause{0};
    // Sends the body one byte at a time with this interval between bytes.
    std::chrono::milliseconds dribble{0};
    // After this many body bytes the server waits until the test calls `release` for the path.
    std::optional<std::size_t> holdAt{};
    // The head itself waits for `release`.
    bool holdHead = false;
    // After the status line, header lines without end (until the peer goes or the server stops).
    bool endlessHeaders = false;
    // The body goes out in pieces of at most this many bytes, each its own write (and its own
    // chunk when chunked); 0 sends it whole.
    std::size_t pieceBytes = 0;
    // The wait after each piece but the last.
    std::chrono::milliseconds pieceInterval{0};
};

// An HTTP/1.1 server on 127.0.0.1 with a free port, over plain POSIX sockets (and OpenSSL for
// TLS), scripted per path; an unknown path gets 404. Every connection has its own thread; every
// wait inside the server is bounded, and `stop()` (also run by the destructor) unblocks and joins
// all its threads. Methods are safe from any thread.
class LoopbackHTTPServer final {
public:
    struct TLS {
        std::filesystem::path certificateFile;  // PEM
        std::filesystem::path keyFile;          // PEM
    };

    explicit LoopbackHTTPServer(std::optional<TLS> tls = std::nullopt);
    ~LoopbackHTTPServer();
    LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
    LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

    void route(const std::string& path, LoopbackResponse response);
    int port() const { return port_; }
    // "http://127.0.0.1:<port>" + path, or https with TLS.
    std::string url(std::string_view path) const;

    // Lets the held responses of `path` go on, now and for later requests.
    void release(const std::string& path);
    // Whether a response of `path` is waiting at its hold point, waiting up to `timeout`.
    bool waitUntilHeld(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::vector<LoopbackRequest> requests() const;
    std::size_t bodyBytesSent() const { return bodyBytesSent_; }
    std::size_t connectionCount() const { return connectionCount_; }
    // Holds that ended because the peer closed the connection.
    std::size_t peerCloses() const { return peerCloses_; }

    void stop();

private:
    struct Connection;
    struct Session;

    void acceptLoop();
    void serve(const std::shared_ptr<Connection>& connection);
    bool respond(Session& session, const LoopbackRequest& request);
    // Sleeps up to `duration`; false when the server stopped meanwhile.
    bool nap(std::chrono::milliseconds duration);
    // Waits for `release`; false when the server stopped or the peer closed meanwhile.
    bool holdUntilReleased(const std::string& path, int fd);

    std::optional<TLS> tls_;
    void* sslContext_ = nullptr;
    int listener_ = -1;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, LoopbackResponse> routes_;
    std::set<std::string> released_;
    std::map<std::string, int> holding_;
    std::vector<LoopbackRequest> requests_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::atomic<std::size_t> bodyBytesSent_{0};
    std::atomic<std::size_t> connectionCount_{0};
    std::atomic<std::size_t> peerCloses_{0};
    std::thread acceptor_;
};

// A port on 127.0.0.1 that nothing listens on: the kernel picks a free one, which is released
// again at once.
int closedLoopbackPort();

// A self-signed certificate for 127.0.0.1 and localhost, made with OpenSSL, that also serves as
// its own CA file. The files lie in `folder`.
LoopbackHTTPServer::TLS makeLoopbackCertificate(const std::filesystem::path& folder);

}  // namespace korvel::test
