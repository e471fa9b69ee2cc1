/*
 * Turns a connection and its credential into a byte request, and fetches whole bodies as a race
 * between two coroutines. `request` settles URL, credential and body size before anything is sent.
 * `data` then runs `fetch` against a detached `deadline`; both share a one-shot flag, and whoever
 * claims it first decides the outcome. `cancel` instead looks up the map of running generations,
 * which `data` never enters, so a plain fetch is stopped through its caller's stop token or the
 * deadline.
 */
#include "Providers/CurlProviderHTTPClient.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stop_token>
#include <utility>

#include "KORVELCore/Foundation/CanonicalJSON.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Cancellation.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderEndpointPolicy.h"
#include "Providers/ProviderURLComponents.h"
#include "Providers/ProviderURLError.h"

namespace korvel {

namespace {

// Overwrites whatever limit the caller's transport options carry, so the cap per host cannot be
// changed through `Options`.
ProviderByteTransport::Options withConnectionLimit(ProviderByteTransport::Options options) {
    options.maximumConnectionsPerHost = CurlProviderHTTPClient::maximumConnectionsPerHost;
    return options;
}

// Reads the whole body of one answer, counting against `limit` as the transport does.
Task<std::string> fetch(ProviderByteTransport& transport, ProviderByteRequest request, std::int64_t limit, ProviderPrivacyPermit permit) {
    const std::stop_token token = co_await currentStopToken();
    ProviderByteTransport::Opened opened = co_await transport.open(std::move(request), permit, limit);
    try {
        // The status is judged on the head alone, before a body byte is read; a refused answer has
        // its transfer cancelled so that it does not run on unread.
        CurlProviderHTTPClient::response(opened.head);
    } catch (...) {
        opened.bytes.cancel();
        throw;
    }
    std::string body;
    while (const auto byte = co_await opened.bytes.next()) {
        checkCancellation(token);
        // Tested before the byte is stored, so a body of exactly `limit` bytes passes. With a
        // limit of 3, bytes arriving at sizes 0, 1 and 2 are kept and a fourth, arriving at size
        // 3, throws.
        if (static_cast<std::int64_t>(body.size()) >= limit) {
            opened.bytes.cancel();
            throw ProviderClientError::limit();
        }
        body.push_back(static_cast<char>(*byte));
    }
    co_return body;
}

// Claims the result for the deadline when it comes first, and stops the fetch.
Task<void> deadline(ContinuousClock clock, ContinuousClock::time_point at, OneShot<bool> deadlineFirst, std::stop_source fetchStop) {
    // The parameters are taken by value because this coroutine runs detached and may outlive the
    // frame of `data`; the copied stop source still refers to the same stop state. The fetch is
    // stopped only if the claim succeeds, so a deadline that fires late changes nothing.
    co_await sleepUntil(std::move(clock), at);
    if (deadlineFirst.succeed(true)) fetchStop.request_stop();
}

bool startsLineBreak(std::string_view text, std::size_t index) {
    const auto byte = static_cast<unsigned char>(text[index]);
    // The range covers LF, VT, FF and CR. The longer breaks are matched by their UTF-8 bytes,
    // whose first byte is a lead byte, so in valid UTF-8 a match cannot begin inside another
    // character.
    if (byte == 0x00 || (byte >= 0x0A && byte <= 0x0D)) return true;
    const std::string_view rest = text.substr(index);
    return rest.starts_with("\xC2\x85") || rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9");
}

}  // namespace

// The transport is built from the member `gate_`, since the parameter has already been moved from.
// This relies on `gate_` being declared before `transport_`.
CurlProviderHTTPClient::CurlProviderHTTPClient(std::shared_ptr<ProviderPrivacyGate> gate, Options options)
    : gate_(std::move(gate)),
      clock_(std::move(options.clock)),
      now_(options.now ? std::move(options.now) : std::function<Date()>(&Date::now)),
      transport_(gate_, withConnectionLimit(std::move(options.transport))) {}

CurlProviderHTTPClient::~CurlProviderHTTPClient() = default;

void CurlProviderHTTPClient::cancel(const UUID& requestID) {
    std::function<void()> cancelTask;
    {
        // The function is copied under the lock but called after it is released: cancelling can
        // lead a generation to its end, where it takes this same non-recursive mutex to remove its
        // entry. The copy also stays callable if that entry is erased meanwhile. An unknown or
        // finished identifier is ignored.
        const std::lock_guard guard(lock_);
        const auto found = activeTasks_.find(requestID);
        if (found == activeTasks_.end()) return;
        cancelTask = found->second;
    }
    if (cancelTask) cancelTask();
}

bool CurlProviderHTTPClient::isSendableCredential(std::string_view credential) {
    if (credential.empty()) return false;
    for (std::size_t index = 0; index < credential.size(); ++index) {
        if (startsLineBreak(credential, index)) return false;
    }
    return true;
}

ProviderByteRequest CurlProviderHTTPClient::request(const ProviderConnection& connection, const std::optional<std::string>& credential,
                                                    std::string_view suffix, const std::optional<JSON>& body, std::int64_t bodyLimit) const {
    ProviderEndpointPolicy::validate(connection);
    const std::string url = ProviderEndpointPolicy::normalized(connection.baseURL) + "/" + std::string(suffix);
    // Checks the joined text, since the suffix may itself come from a model ID or a configured
    // metadata path.
    if (!ProviderURLComponents::parse(url)) throw ProviderClientError::invalidResponse();

    ProviderByteRequest built;
    built.url = url;
    built.method = body ? "POST" : "GET";
    built.timeout = std::chrono::seconds(connection.timeoutSeconds);
    built.headerFields.push_back({"Accept", "application/json"});
    if (connection.authentication != ProviderConnection::Authentication::none) {
        // An authentication that needs a credential fails here rather than sending the request
        // without its header.
        if (!credential || !isSendableCredential(*credential)) throw ProviderClientError::invalid(std::string(invalidCredentialMessage));
        if (connection.authentication == ProviderConnection::Authentication::bearer) {
            built.headerFields.push_back({"Authorization", "Bearer " + *credential});
        } else {
            built.headerFields.push_back({connection.headerName, *credential});
        }
    }
    if (body) {
        built.headerFields.push_back({"Content-Type", "application/json"});
        std::string encoded = canonicalJSONText(*body);
        // Measures the encoded bytes, not the JSON tree; a body of exactly `bodyLimit` passes.
        // Without a body the limit is not consulted, so GET callers can pass 0.
        if (static_cast<std::int64_t>(encoded.size()) > bodyLimit) throw ProviderClientError::limit();
        built.body = std::move(encoded);
    }
    return built;
}

Task<std::string> CurlProviderHTTPClient::data(ProviderByteRequest request, std::int64_t limit, ProviderPrivacyPermit permit) {
    Executor& executor = co_await currentExecutor();
    const std::stop_token token = co_await currentStopToken();
    const ContinuousClock clock = clock_ ? *clock_ : ContinuousClock::of(executor);
    // Whole seconds are taken first, then clamped: 500 ms truncates to 0 and becomes 1 s, 2,500 ms
    // becomes 2 s, and 60 s becomes 8 s. This must be read before the request is moved into the
    // fetch.
    const auto seconds = std::clamp<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(request.timeout).count(),
                                                  shortestDeadlineSeconds, longestDeadlineSeconds);
    const ContinuousClock::time_point at = clock.now() + std::chrono::seconds(seconds);

    // The first of the two to end decides: the fetch by ending, the deadline by firing.
    OneShot<bool> deadlineFirst;
    std::stop_source fetchStop;
    std::stop_source deadlineStop;
    // Cancelling the caller stops both sides. The captured stop sources are copies that share
    // state with the locals.
    const std::stop_callback relay(token, [fetchStop, deadlineStop]() mutable {
        fetchStop.request_stop();
        deadlineStop.request_stop();
    });
    detach(executor, deadline(clock, at, deadlineFirst, fetchStop), deadlineStop.get_token());

    std::optional<std::string> body;
    std::exception_ptr failure;
    try {
        // Runs at once on this task's executor, so the transport is reached while the client lives.
        body = co_await fetch(transport_, std::move(request), limit, permit).withStopToken(fetchStop.get_token());
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached on success and failure alike, because the fetch's exception was captured instead of
    // thrown; otherwise the deadline would sleep on after the call ended.
    deadlineStop.request_stop();
    // The order ranks the outcomes: the caller's cancellation first, then the deadline, then the
    // fetch's own error. If the deadline has claimed the flag, the error caused by stopping the
    // fetch is reported as a time-out, and even a body that completed is dropped.
    if (token.stop_requested()) throw CancellationError();
    if (!deadlineFirst.succeed(false)) throw ProviderURLError(ProviderURLError::Code::timedOut);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*body);
}

void CurlProviderHTTPClient::response(const HTTPResponseHead& head) {
    if (head.statusCode < 200 || head.statusCode > 299) throw ProviderClientError::http(head.statusCode);
}

std::string CurlProviderHTTPClient::text(const JSON& content) {
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) throw ProviderClientError::invalidResponse();
    std::string joined;
    // One part of another type fails the whole content, so no partial text is returned. Text parts
    // "Hel" and "lo" give "Hello".
    for (const JSON& part : content) {
        if (!part.is_object()) throw ProviderClientError::invalidResponse();
        const auto type = part.find("type");
        const auto text = part.find("text");
        if (type == part.end() || !type->is_string() || type->get<std::string>() != "text" || text == part.end() || !text->is_string()) {
            throw ProviderClientError::invalidResponse();
        }
        joined += text->get_ref<const std::string&>();
    }
    return joined;
}

}  // namespace korvel
