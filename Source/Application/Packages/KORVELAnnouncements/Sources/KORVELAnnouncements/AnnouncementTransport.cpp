/*
 * Fetches the feed with one HTTPS request and turns the answer into a feed, a not-modified result
 * or an error. The head comes first and decides by URL, status, type and announced length; only a
 * 200 goes on to read the body in chunks. Cancellation reaches the engine through a callback while
 * the head is awaited and is checked around each chunk later, and a guard ends the transfer
 * however the coroutine is left.
 */
#include "KORVELAnnouncements/AnnouncementTransport.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <stop_token>

#include "KORVELAnnouncements/AnnouncementHTTPRules.h"
#include "KORVELAnnouncements/AnnouncementTransportError.h"
#include "KORVELAnnouncements/AnnouncementURL.h"
#include "KORVELNetworking/HTTPTransferEngine.h"
#include "KORVELNetworking/HTTPTransferError.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel {

namespace {

constexpr std::int64_t largestReservation = 1048576;

Task<HTTPResponseHead> decided(OneShot<HTTPResponseHead> head) { co_return co_await head; }

// Ends the transfer on every way out; ending a finished one does nothing.
struct TransferEnding {
    HTTPTransferEngine& engine;
    std::shared_ptr<HTTPTransferEngine::Transfer> transfer;
    ~TransferEnding() { engine.cancel(transfer, std::make_exception_ptr(CancellationError())); }
};

bool isOverCap(const HTTPTransferError& error) { return error.failure().kind == HTTPTransferFailure::Kind::overCap; }

}  // namespace

AnnouncementTransport::AnnouncementTransport(AnnouncementFeedEndpoint endpoint, std::chrono::duration<double> timeout, std::int64_t maximumBytes,
                                             Options options)
    : endpoint_(std::move(endpoint)),
      timeout_(std::chrono::duration_cast<std::chrono::milliseconds>(timeout)),
      maximumBytes_(maximumBytes),
      options_(std::move(options)),
      engine_(std::make_shared<HTTPTransferEngine>(HTTPTransferEngine::Options{std::nullopt, std::nullopt, &HTTPTransferError::make})) {}

AnnouncementTransport::~AnnouncementTransport() = default;

Task<AnnouncementFetchResult> AnnouncementTransport::fetchFeed(std::optional<std::string> ifNoneMatch) {
    const std::stop_token token = co_await currentStopToken();
    const std::string feedURL = endpoint_.feedURL();
    const auto parsed = AnnouncementURL::parse(feedURL);
    if (!parsed || !parsed->isHTTPSWithoutCredentials()) throw AnnouncementTransportError::redirectRejected();

    HTTPTransferRequest request;
    request.url = feedURL;
    request.headerFields = {{"User-Agent", "KORVEL-Announcements/1"}, {"Accept", "application/json"}};
    if (ifNoneMatch && isAnnouncementEntityTagSendable(*ifNoneMatch)) request.headerFields.push_back({"If-None-Match", *ifNoneMatch});
    request.timeout = timeout_;
    // A timeout of 15 seconds gives a total limit of 30.
    request.totalTimeout = 2 * timeout_;
    request.freshConnection = true;
    request.protocols = "https";
    request.caFile = options_.caFile;

    const std::shared_ptr<HTTPTransferEngine> engine = engine_;
    HTTPTransferEngine::Prepared prepared = engine->prepare(std::move(request), maximumBytes_);
    // Declared after engine and therefore destroyed before it, so the guard's reference is still
    // valid when it cancels.
    const TransferEnding ending{*engine, prepared.transfer};
    std::optional<HTTPResponseHead> head;
    {
        // If the stop was requested earlier, the callback runs right here, and the check below
        // throws before the transfer starts.
        std::stop_callback onStop(token, [engine, transfer = prepared.transfer] { engine->cancel(transfer, std::make_exception_ptr(CancellationError())); });
        checkCancellation(token);
        engine->start(prepared.transfer);
        try {
            // The wait itself ignores the caller's token; the callback above cancels the transfer
            // instead, which ends the wait with its CancellationError.
            head = co_await decided(prepared.head).withStopToken(std::stop_token());
        } catch (const CancellationError&) {
            throw;
        } catch (const AnnouncementTransportError&) {
            throw;
        } catch (const std::exception& error) {
            throw AnnouncementTransportError::network(error.what());
        }
        checkCancellation(token);
    }
    // The comparison is exact, so even a redirect within the same host is refused.
    if (HTTPTransferEngine::effectiveURL(*prepared.transfer) != feedURL) throw AnnouncementTransportError::redirectRejected();
    const std::optional<std::string> etag = cleanedAnnouncementEntityTag(head->headerValue("ETag"));
    const int status = head->statusCode;
    if (status == 200) {
        const std::string contentType = head->headerValue("Content-Type").value_or("");
        if (announcementMediaTypeEssence(contentType) != "application/json") throw AnnouncementTransportError::unexpectedContentType(contentType);
        if (const auto length = head->headerValue("Content-Length")) {
            // A length that does not read as a number is left to the byte count.
            try {
                std::size_t used = 0;
                const long long announced = std::stoll(*length, &used);
                // "12abc" parses as 12 but uses only 2 of its 5 characters, so it is ignored and
                // the cap on the received bytes decides.
                if (used == length->size() && announced > maximumBytes_) throw AnnouncementTransportError::oversized(announced);
            } catch (const std::invalid_argument&) {
            } catch (const std::out_of_range&) {
                throw AnnouncementTransportError::oversized(maximumBytes_ + 1);
            }
        }
        std::string body;
        // Reserves at most 1 MiB up front, however high the cap is; longer bodies grow while
        // appending. The lower bound keeps a negative cap from becoming a huge unsigned size.
        body.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(maximumBytes_, 0, largestReservation)));
        for (;;) {
            checkCancellation(token);
            std::optional<std::string> chunk;
            try {
                chunk = co_await prepared.chunks.next();
            } catch (const HTTPTransferError& error) {
                // A chunk that would pass the cap was never appended; the count says one more.
                if (isOverCap(error)) throw AnnouncementTransportError::oversized(maximumBytes_ + 1);
                throw;
            }
            if (!chunk) break;
            body += *chunk;
        }
        checkCancellation(token);
        co_return AnnouncementFetchResult::feed(std::move(body), etag);
    }
    // When the 304 brings no usable tag, the caller's own is passed on. A 304 to a request without
    // a tag falls through and is rejected as a redirect.
    if (status == 304 && ifNoneMatch) co_return AnnouncementFetchResult::notModified(etag ? etag : ifNoneMatch);
    if (status >= 300 && status <= 399) throw AnnouncementTransportError::redirectRejected();
    throw AnnouncementTransportError::unexpectedStatus(status);
}

}  // namespace korvel
