#include "KORVELTestSupport/LoopbackHTTPServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace korvel::test {

namespace {

constexpr std::size_t maximumRequestHeadBytes = 64 * 1024;
constexpr std::size_t maximumRequestBodyBytes = 16 * 1024 * 1024;
// The longest any single wait of the server lasts: a read, a hold, a pause.
constexpr auto longestWait = std::chrono::seconds(20);

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// "bytes=N-" → N.
std::optional<std::size_t> rangeStart(const std::optional<std::string>& range) {
    if (!range || !range->starts_with("bytes=") || !range->ends_with("-")) return std::nullopt;
    const std::string digits = range->substr(6, range->size() - 7);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return std::stoull(digits);
}

constexpr std::size_t filePieceBytes = 1 << 20;

// The bytes of a response body from `start` on: the script's string, or its file read in pieces.
class BodySource {
public:
    explicit BodySource(const LoopbackResponse& script) : bytes_(script.body), size_(script.body.size()) {
        if (!script.bodyFile) return;
        fd_ = ::open(script.bodyFile->c_str(), O_RDONLY | O_CLOEXEC);
        unreadable_ = fd_ < 0;
        if (unreadable_) return;
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        size_ = end > 0 ? static_cast<std::size_t>(end) : 0;
    }
    ~BodySource() {
        if (fd_ >= 0) ::close(fd_);
    }
    BodySource(const BodySource&) = delete;
    BodySource& operator=(const BodySource&) = delete;

    bool fromFile() const { return fd_ >= 0; }
    // The body file could not be opened; the connection is closed instead of an answer.
    bool unreadable() const { return unreadable_; }
    // The full length, before any start is applied.
    std::size_t fullSize() const { return size_; }
    std::size_t size() const { return size_ - start_; }
    void startAt(std::size_t start) { start_ = std::min(start, size_); }
    void clear() { start_ = size_; }

    // `count` bytes at `at` (counted from the start); empty when the file cannot be read.
    std::string_view piece(std::size_t at, std::size_t count) {
        if (fd_ < 0) return std::string_view(bytes_).substr(start_ + at, count);
        buffer_.resize(count);
        std::size_t got = 0;
        while (got < count) {
            const ssize_t read = ::pread(fd_, buffer_.data() + got, count - got, static_cast<off_t>(start_ + at + got));
            if (read < 0 && errno == EINTR) continue;
            if (read <= 0) return {};
            got += static_cast<std::size_t>(read);
        }
        return buffer_;
    }

private:
    std::string_view bytes_;
    int fd_ = -1;
    bool unreadable_ = false;
    std::size_t size_ = 0;
    std::size_t start_ = 0;
    std::string buffer_;
};

}  // namespace

int closedLoopbackPort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) throw std::runtime_error("no socket for a free loopback port");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool named = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(probe);
    if (!named) throw std::runtime_error("no free loopback port");
    return ntohs(address.sin_port);
}

std::optional<std::string> LoopbackRequest::header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        if (equalIgnoringCase(field, name)) return value;
    }
    return std::nullopt;
}

struct LoopbackHTTPServer::Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> finished{false};
};

// The byte stream of one connection, plain or TLS.
struct LoopbackHTTPServer::Session {
    int fd;
    SSL* ssl = nullptr;
    std::string buffered{};

    ~Session() {
        if (ssl != nullptr) SSL_free(ssl);
    }
    // Up to `size` bytes; 0 at the end or on a failure (a time-out included).
    std::size_t read(char* into, std::size_t size) {
        if (ssl != nullptr) {
            const int got = SSL_read(ssl, into, static_cast<int>(size));
            return got > 0 ? static_cast<std::size_t>(got) : 0;
        }
        for (;;) {
            const ssize_t got = ::recv(fd, into, size, 0);
            if (got < 0 && errno == EINTR) continue;
            return got > 0 ? static_cast<std::size_t>(got) : 0;
        }
    }
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            std::size_t sent = 0;
            if (ssl != nullptr) {
                const int put = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
                if (put <= 0) return false;
                sent = static_cast<std::size_t>(put);
            } else {
                const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (put < 0 && errno == EINTR) continue;
                if (put <= 0) return false;
                sent = static_cast<std::size_t>(put);
            }
            bytes.remove_prefix(sent);
        }
        return true;
    }
    // The next request's head and body; none at the end of the connection or for a bad request.
    std::optional<LoopbackRequest> nextRequest() {
        std::size_t end;
        while ((end = buffered.find("\r\n\r\n")) == std::string::npos) {
            if (buffered.size() > maximumRequestHeadBytes) return std::nullopt;
            char chunk[4096];
            const std::size_t got = read(chunk, sizeof chunk);
            if (got == 0) return std::nullopt;
            buffered.append(chunk, got);
        }
        const std::string head = buffered.substr(0, end);
        buffered.erase(0, end + 4);

        LoopbackRequest request;
        std::size_t lineStart = 0;
        bool first = true;
        while (lineStart <= head.size()) {
            auto lineEnd = head.find("\r\n", lineStart);
            if (lineEnd == std::string::npos) lineEnd = head.size();
            const std::string line = head.substr(lineStart, lineEnd - lineStart);
            lineStart = lineEnd + 2;
            if (first) {
                first = false;
                const auto a = line.find(' ');
                const auto b = line.find(' ', a == std::string::npos ? a : a + 1);
                if (a == std::string::npos || b == std::string::npos) return std::nullopt;
                request.method = line.substr(0, a);
                request.path = line.substr(a + 1, b - a - 1);
                continue;
            }
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t") + 1);
            request.headers.emplace_back(line.substr(0, colon), value);
        }
        if (const auto length = request.header("Content-Length")) {
            const std::size_t wanted = std::min<std::size_t>(std::stoull(*length), maximumRequestBodyBytes);
            while (buffered.size() < wanted) {
                char chunk[4096];
                const std::size_t got = read(chunk, sizeof chunk);
                if (got == 0) return std::nullopt;
                buffered.append(chunk, got);
            }
            request.body = buffered.substr(0, wanted);
            buffered.erase(0, wanted);
        }
        return request;
    }
};

LoopbackHTTPServer::LoopbackHTTPServer(std::optional<TLS> tls) : tls_(std::move(tls)) {
    if (tls_) {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, tls_->certificateFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, tls_->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            if (context != nullptr) SSL_CTX_free(context);
            throw std::runtime_error("the loopback server could not load its certificate");
        }
        sslContext_ = context;
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("the loopback server has no socket");
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener_);
        throw std::runtime_error("the loopback server could not listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackHTTPServer::~LoopbackHTTPServer() {
    stop();
    if (sslContext_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(sslContext_));
}

void LoopbackHTTPServer::route(const std::string& path, LoopbackResponse response) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(response);
}

std::string LoopbackHTTPServer::url(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackHTTPServer::release(const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        released_.insert(path);
    }
    changed_.notify_all();
}

bool LoopbackHTTPServer::waitUntilHeld(const std::string& path, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return holding_[path] > 0; });
}

std::vector<LoopbackRequest> LoopbackHTTPServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackHTTPServer::stop() {
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && listener_ < 0) return;
        stopping_ = true;
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
        for (const auto& connection : connections_) ::shutdown(connection->fd, SHUT_RDWR);
    }
    changed_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }
    for (const auto& connection : connections) {
        ::shutdown(connection->fd, SHUT_RDWR);
        if (connection->thread.joinable()) connection->thread.join();
    }
}

void LoopbackHTTPServer::acceptLoop() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mutex_);
        if (stopping_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        ++connectionCount_;
        const timeval readLimit{static_cast<time_t>(longestWait.count()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &readLimit, sizeof readLimit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &readLimit, sizeof readLimit);
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        // Finished connections are joined as new ones come, so a long test keeps few threads.
        std::erase_if(connections_, [](const std::shared_ptr<Connection>& c) {
            if (!c->finished) return false;
            c->thread.join();
            return true;
        });
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        connection->thread = std::thread([this, connection] { serve(connection); });
        connections_.push_back(connection);
    }
}

void LoopbackHTTPServer::serve(const std::shared_ptr<Connection>& connection) {
    // A peer that hangs up while TLS writes would otherwise end the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    {
        Session session{connection->fd};
        bool ready = true;
        if (sslContext_ != nullptr) {
            session.ssl = SSL_new(static_cast<SSL_CTX*>(sslContext_));
            ready = session.ssl != nullptr && SSL_set_fd(session.ssl, connection->fd) == 1 && SSL_accept(session.ssl) == 1;
        }
        while (ready) {
            auto request = session.nextRequest();
            if (!request) break;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(*request);
            }
            if (!respond(session, *request)) break;
            const auto close = request->header("Connection");
            if (close && equalIgnoringCase(*close, "close")) break;
        }
        if (session.ssl != nullptr && ready) SSL_shutdown(session.ssl);
    }
    {
        std::lock_guard lock(mutex_);
        ::shutdown(connection->fd, SHUT_RDWR);
        ::close(connection->fd);
        connection->fd = -1;
    }
    connection->finished = true;
}

bool LoopbackHTTPServer::respond(Session& session, const LoopbackRequest& request) {
    LoopbackResponse script;
    {
        std::lock_guard lock(mutex_);
        const auto found = routes_.find(request.path);
        if (found != routes_.end()) {
            script = found->second;
        } else {
            script.status = 404;
        }
    }
    BodySource body(script);
    if (body.unreadable()) return false;
    int status = script.status;
    std::vector<std::pair<std::string, std::string>> headers = script.headers;
    if (script.honourRange) {
        if (const auto start = rangeStart(request.header("Range"))) {
            const std::size_t full = body.fullSize();
            if (*start >= full) {
                status = 416;
                headers.emplace_back("Content-Range", "bytes */" + std::to_string(full));
                body.clear();
            } else {
                status = 206;
                headers.emplace_back("Content-Range",
                                     "bytes " + std::to_string(*start) + "-" + std::to_string(full - 1) + "/" + std::to_string(full));
                body.startAt(*start);
            }
        }
    }

    if (script.holdHead && !holdUntilReleased(request.path, session.fd)) return false;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    if (script.endlessHeaders) {
        if (!session.write(head)) return false;
        const std::string filler = "X-Filler: " + std::string(200, 'f') + "\r\n";
        for (std::size_t sent = 0; sent < 64 * 1024 * 1024; sent += filler.size()) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return false;
            }
            if (!session.write(filler)) return false;
        }
        return false;
    }
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    switch (script.framing) {
    case LoopbackResponse::Framing::contentLength:
        head += "Content-Length: " + script.contentLength.value_or(std::to_string(body.size())) + "\r\n";
        break;
    case LoopbackResponse::Framing::chunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
    case LoopbackResponse::Framing::closeDelimited:
        head += "Connection: close\r\n";
        break;
    }
    head += "\r\n";
    if (!session.write(head)) return false;
    if (request.method == "HEAD") return true;

    const bool chunked = script.framing == LoopbackResponse::Framing::chunked;
    auto sendPiece = [&](std::string_view piece) {
        if (piece.empty()) return true;
        bool sent;
        if (chunked) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            sent = session.write(std::string(size) + std::string(piece) + "\r\n");
        } else {
            sent = session.write(piece);
        }
        if (sent) bodyBytesSent_ += piece.size();
        return sent;
    };

    const std::size_t end = script.dropAfter ? std::min(*script.dropAfter, body.size()) : body.size();
    std::size_t at = 0;
    while (at < end) {
        std::size_t next = end;
        if (script.dribble.count() > 0) next = at + 1;
        if (script.pieceBytes > 0) next = std::min(next, at + script.pieceBytes);
        if (body.fromFile()) next = std::min(next, at + filePieceBytes);
        if (script.pauseAt && *script.pauseAt > at) next = std::min(next, *script.pauseAt);
        if (script.holdAt && *script.holdAt > at) next = std::min(next, *script.holdAt);
        if (script.holdAt && *script.holdAt == at && !holdUntilReleased(request.path, session.fd)) return false;
        if (script.pauseAt && *script.pauseAt == at && !nap(script.pause)) return false;
        const std::string_view piece = body.piece(at, next - at);
        if (piece.size() != next - at || !sendPiece(piece)) return false;
        at = next;
        if (script.dribble.count() > 0 && at < end && !nap(script.dribble)) return false;
        if (script.pieceInterval.count() > 0 && at < end && !nap(script.pieceInterval)) return false;
    }
    if (script.holdAt && *script.holdAt == at && at < body.size() && !holdUntilReleased(request.path, session.fd)) return false;
    if (script.dropAfter && *script.dropAfter < body.size()) return false;
    if (chunked && !session.write("0\r\n\r\n")) return false;
    return script.framing != LoopbackResponse::Framing::closeDelimited;
}

bool LoopbackHTTPServer::nap(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, std::min<std::chrono::milliseconds>(duration, longestWait), [&] { return stopping_; });
}

bool LoopbackHTTPServer::holdUntilReleased(const std::string& path, int fd) {
    std::unique_lock lock(mutex_);
    ++holding_[path];
    changed_.notify_all();
    const auto end = std::chrono::steady_clock::now() + longestWait;
    bool released = false;
    while (!stopping_ && std::chrono::steady_clock::now() < end) {
        if (changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return stopping_ || released_.contains(path); })) {
            released = !stopping_;
            break;
        }
        pollfd peer{fd, POLLRDHUP, 0};
        if (::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            ++peerCloses_;
            break;
        }
    }
    --holding_[path];
    changed_.notify_all();
    return released;
}

LoopbackHTTPServer::TLS makeLoopbackCertificate(const std::filesystem::path& folder) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    if (key == nullptr || certificate == nullptr) throw std::runtime_error("no key for the loopback certificate");
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), static_cast<long>(std::chrono::system_clock::now().time_since_epoch().count() & 0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    const std::pair<int, const char*> extensions[] = {
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,digitalSignature,keyCertSign"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_subject_key_identifier, "hash"},
        {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
    };
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        if (extension == nullptr) throw std::runtime_error("a loopback certificate extension was refused");
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    if (X509_sign(certificate, key, EVP_sha256()) == 0) throw std::runtime_error("the loopback certificate could not be signed");

    LoopbackHTTPServer::TLS files{folder / "loopback-certificate.pem", folder / "loopback-key.pem"};
    std::FILE* out = std::fopen(files.certificateFile.c_str(), "w");
    const bool certificateWritten = out != nullptr && PEM_write_X509(out, certificate) == 1;
    if (out != nullptr) std::fclose(out);
    out = std::fopen(files.keyFile.c_str(), "w");
    const bool keyWritten = out != nullptr && PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (out != nullptr) std::fclose(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (!certificateWritten || !keyWritten) throw std::runtime_error("the loopback certificate could not be written");
    return files;
}

}  // namespace korvel::test
