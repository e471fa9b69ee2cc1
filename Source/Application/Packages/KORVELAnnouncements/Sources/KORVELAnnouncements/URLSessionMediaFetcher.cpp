#include "KORVELAnnouncements/URLSessionMediaFetcher.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string_view>

#include <sys/mman.h>

#include "KORVELAnnouncements/AnnouncementMediaError.h"
#include "KORVELAnnouncements/AnnouncementURL.h"
#include "KORVELNetworking/HTTPTransferEngine.h"
#include "KORVELNetworking/HTTPTransferError.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel {

namespace {

constexpr std::int64_t largestReservation = 8388608;

// Fresh anonymous memory costs a page fault per 4 KiB page, which for a body of tens of MiB takes
// longer than receiving it over a fast link; transparent huge pages make it one per 2 MiB. Only
// advice: where the kernel declines, nothing changes.
void adviseHugePages(std::string& buffer) {
    constexpr std::uintptr_t hugePage = 2097152;
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t end = begin + buffer.capacity();
    const std::uintptr_t first = (begin + hugePage - 1) & ~(hugePage - 1);
    const std::uintptr_t last = end & ~(hugePage - 1);
    if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// A buffer of `capacity` bytes holding `body`, advised before anything is written to it.
std::string reserved(std::size_t capacity, std::string_view body) {
    std::string buffer;
    buffer.reserve(capacity);
    adviseHugePages(buffer);
    buffer.append(body);
    return buffer;
}

// Appends `chunk`. A body that outgrows its first reservation grows at once to the announced
// length when there is one, else by doubling, and never past `maximumBytes` (the engine has
// already held the body to it).
void append(std::string& body, std::string_view chunk, std::int64_t maximumBytes, std::int64_t announcedBytes) {
    const std::size_t needed = body.size() + chunk.size();
    if (needed > body.capacity()) {
        const std::size_t wanted = std::max(2 * body.capacity(), static_cast<std::size_t>(std::max<std::int64_t>(announcedBytes, 0)));
        body = reserved(std::max(needed, std::min(static_cast<std::size_t>(maximumBytes), wanted)), body);
    }
    body.append(chunk);
}

Task<HTTPResponseHead> decided(OneShot<HTTPResponseHead> head) { co_return co_await head; }

struct TransferEnding {
    HTTPTransferEngine& engine;
    std::shared_ptr<HTTPTransferEngine::Transfer> transfer;
    ~TransferEnding() { engine.cancel(transfer, std::make_exception_ptr(CancellationError())); }
};

// The length a head announces: none when it announces none or no number; a length too large to
// hold counts as one byte past `maximumBytes`.
std::optional<std::int64_t> announcedLength(const HTTPResponseHead& head, std::int64_t maximumBytes) {
    const auto length = head.headerValue("Content-Length");
    if (!length) return std::nullopt;
    try {
        std::size_t used = 0;
        const long long announced = std::stoll(*length, &used);
        if (used != length->size()) return std::nullopt;
        return static_cast<std::int64_t>(announced);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    } catch (const std::out_of_range&) {
        return maximumBytes + 1;
    }
}

// Gathers the body on the engine's thread as it arrives, so no chunk is copied or handed over
// on its own. The engine has already held it to `maximumBytes`. Read only after the transfer has
// ended without error.
class BodyCollector final : public HTTPTransferEngine::Observer {
public:
    BodyCollector(std::stop_token token, std::int64_t maximumBytes) : token_(std::move(token)), maximumBytes_(maximumBytes) {}

    void check() override { checkCancellation(token_); }
    void headArrived(const HTTPResponseHead& head) override { announcedBytes_ = announcedLength(head, maximumBytes_).value_or(-1); }
    bool keep(std::string_view chunk) override {
        if (body_.capacity() == 0) body_ = reserved(static_cast<std::size_t>(std::min(maximumBytes_, largestReservation)), {});
        append(body_, chunk, maximumBytes_, announcedBytes_);
        return true;
    }

    std::string takeBody() { return std::move(body_); }

private:
    const std::stop_token token_;
    const std::int64_t maximumBytes_;
    std::int64_t announcedBytes_ = -1;
    std::string body_;
};

}  // namespace

URLSessionMediaFetcher::URLSessionMediaFetcher(std::chrono::duration<double> timeout, Options options)
    : timeout_(std::chrono::duration_cast<std::chrono::milliseconds>(timeout)),
      options_(std::move(options)),
      engine_(std::make_shared<HTTPTransferEngine>(HTTPTransferEngine::Options{std::nullopt, std::nullopt, &HTTPTransferError::make})) {}

URLSessionMediaFetcher::~URLSessionMediaFetcher() = default;

Task<AnnouncementMediaFetchResult> URLSessionMediaFetcher::fetch(std::string url, std::int64_t maximumBytes) {
    const std::stop_token token = co_await currentStopToken();
    const auto parsed = AnnouncementURL::parse(url);
    if (!parsed || !parsed->isHTTPSWithoutCredentials() || maximumBytes < 1 || maximumBytes > largestMedia) {
        throw AnnouncementMediaError::of(AnnouncementMediaError::Kind::invalidPath);
    }

    HTTPTransferRequest request;
    request.url = url;
    // "Accept:" removes libcurl's default "Accept: */*".
    request.headerFields = {{"User-Agent", "KORVEL-Announcements/1"}, {"Accept", ""}};
    request.timeout = timeout_;
    request.totalTimeout = 2 * timeout_;
    request.freshConnection = true;
    request.protocols = "https";
    request.caFile = options_.caFile;

    const std::shared_ptr<HTTPTransferEngine> engine = engine_;
    const auto collector = std::make_shared<BodyCollector>(token, maximumBytes);
    HTTPTransferEngine::Prepared prepared = engine->prepare(std::move(request), maximumBytes, collector);
    const TransferEnding ending{*engine, prepared.transfer};
    std::stop_callback onStop(token, [engine, transfer = prepared.transfer] { engine->cancel(transfer, std::make_exception_ptr(CancellationError())); });
    std::optional<HTTPResponseHead> head;
    checkCancellation(token);
    engine->start(prepared.transfer);
    try {
        head = co_await decided(prepared.head).withStopToken(std::stop_token());
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        throw AnnouncementMediaError::network(error.what());
    }
    checkCancellation(token);
    const std::string finalURL = HTTPTransferEngine::effectiveURL(*prepared.transfer);
    if (finalURL != url) throw AnnouncementMediaError::of(AnnouncementMediaError::Kind::redirectRejected);
    const int status = head->statusCode;
    if (status >= 300 && status <= 399) throw AnnouncementMediaError::of(AnnouncementMediaError::Kind::redirectRejected);
    if (status != 200) throw AnnouncementMediaError::unexpectedStatus(status);
    if (const auto announced = announcedLength(*head, maximumBytes); announced && *announced > maximumBytes) {
        throw AnnouncementMediaError::lengthMismatch(maximumBytes, *announced);
    }
    // The collector keeps every chunk; the stream only tells how the transfer ended.
    try {
        while (co_await prepared.chunks.next()) {
        }
    } catch (const HTTPTransferError& error) {
        // A chunk that would pass the cap was never kept; the count says one more.
        if (error.failure().kind == HTTPTransferFailure::Kind::overCap) throw AnnouncementMediaError::lengthMismatch(maximumBytes, maximumBytes + 1);
        throw;
    }
    std::string body = collector->takeBody();
    checkCancellation(token);
    const auto final = AnnouncementURL::parse(finalURL);
    std::optional<std::string> finalHost;
    if (final && !final->host.empty()) finalHost = final->host;
    co_return AnnouncementMediaFetchResult{std::move(body), head->headerValue("Content-Type").value_or(""), std::move(finalHost)};
}

}  // namespace korvel
