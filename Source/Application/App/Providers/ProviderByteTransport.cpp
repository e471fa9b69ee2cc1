/*
 * Opens streamed HTTP transfers under a privacy permit. open checks the permit, prepares an engine
 * transfer with an observer, lets the gate start it, waits for the head and returns it with the
 * body stream. GateObserver takes engine events to the gate, and GatedTransfer takes the gate's
 * start and cancel orders to the engine. Engine failures become ProviderURLError, while a stop of
 * the calling task cancels the transfer with CancellationError.
 */
#include "Providers/ProviderByteTransport.h"

#include <exception>
#include <functional>
#include <stop_token>
#include <utility>

#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELNetworking/CurlFailure.h"
#include "KORVELNetworking/HTTPTransferEngine.h"
#include "Providers/ProviderURLError.h"

namespace korvel {

namespace {

std::exception_ptr urlError(ProviderURLError::Code code) { return std::make_exception_ptr(ProviderURLError(code)); }

// Folds finer failure kinds into fewer codes: a failure classed as notConnectedToInternet, for
// instance, surfaces as cannotConnectToHost.
std::exception_ptr curlError(CURLcode code, long osErrno) {
    using Code = ProviderURLError::Code;
    switch (classifyCurlFailure(code, osErrno)) {
    case CurlFailureKind::timedOut: return urlError(Code::timedOut);
    case CurlFailureKind::cannotFindHost: return urlError(Code::cannotFindHost);
    case CurlFailureKind::cannotConnectToHost:
    case CurlFailureKind::notConnectedToInternet: return urlError(Code::cannotConnectToHost);
    case CurlFailureKind::networkConnectionLost: return urlError(Code::networkConnectionLost);
    case CurlFailureKind::serverCertificateUntrusted:
    case CurlFailureKind::secureConnectionFailed: return urlError(Code::secureConnectionFailed);
    case CurlFailureKind::badServerResponse: return urlError(Code::badServerResponse);
    case CurlFailureKind::tooManyRedirects:
    case CurlFailureKind::unsupportedURL:
    case CurlFailureKind::unknown: return urlError(Code::unknown);
    }
    return urlError(Code::unknown);
}

// The engine's failures as Client request errors.
std::exception_ptr providerError(const HTTPTransferFailure& failure) {
    using Kind = HTTPTransferFailure::Kind;
    using Code = ProviderURLError::Code;
    switch (failure.kind) {
    case Kind::cancelled: return urlError(Code::cancelled);
    case Kind::badServerResponse: return urlError(Code::badServerResponse);
    // Too many bytes and a reader that falls behind share one code, so callers cannot tell them
    // apart by it.
    case Kind::overCap:
    case Kind::readerBehind: return urlError(Code::dataLengthExceedsMaximum);
    case Kind::timedOut: return urlError(Code::timedOut);
    case Kind::setupFailed: return urlError(Code::unknown);
    case Kind::curl: return curlError(failure.code, failure.osErrno);
    }
    return urlError(Code::unknown);
}

// Wraps the one-shot in a Task so that open can choose the stop token of the wait.
Task<HTTPResponseHead> decided(OneShot<HTTPResponseHead> head) { co_return co_await head; }

}  // namespace

// The gate and the one engine of the transport.
struct ProviderByteTransport::Engine {
    // providerError is handed to the engine here, so the mapping above applies to the transfers it
    // runs.
    Engine(std::shared_ptr<ProviderPrivacyGate> gate, Options options)
        : gate(std::move(gate)), http(HTTPTransferEngine::Options{std::move(options.caFile), options.maximumConnectionsPerHost, &providerError}) {}

    const std::shared_ptr<ProviderPrivacyGate> gate;
    HTTPTransferEngine http;
};

namespace {

// Every head and chunk of a Client transfer passes the gate; an ended one leaves it.
struct GateObserver final : HTTPTransferEngine::Observer {
    GateObserver(std::shared_ptr<ProviderPrivacyGate> gate, ProviderPrivacyPermit permit) : gate(std::move(gate)), permit(permit) {}
    void check() override { gate->check(permit); }
    // Relies on identifier, so open has to set it before the gate can start the transfer.
    void ended() override { gate->remove(identifier); }

    const std::shared_ptr<ProviderPrivacyGate> gate;
    const ProviderPrivacyPermit permit;
    // Set before the transfer starts.
    std::uint64_t identifier = 0;
};

// One engine transfer as the gate starts and stops it.
struct GatedTransfer final : ProviderPrivacyTask {
    GatedTransfer(const std::shared_ptr<ProviderByteTransport::Engine>& owner, std::shared_ptr<HTTPTransferEngine::Transfer> transfer)
        : owner(owner), transfer(std::move(transfer)) {}

    std::uint64_t identifier() const override { return HTTPTransferEngine::identifier(*transfer); }
    void resume() override {
        // Once the engine is gone there is nothing left to start, and the call does nothing.
        if (auto engine = owner.lock()) engine->http.start(transfer);
    }
    void cancel() override {
        if (auto engine = owner.lock()) engine->http.cancel(transfer, urlError(ProviderURLError::Code::cancelled));
    }

    // Weak, so a transfer that is still held somewhere does not keep the engine alive.
    const std::weak_ptr<ProviderByteTransport::Engine> owner;
    const std::shared_ptr<HTTPTransferEngine::Transfer> transfer;
};

}  // namespace

ProviderByteTransport::ProviderByteTransport(std::shared_ptr<ProviderPrivacyGate> gate, Options options)
    : engine_(std::make_shared<Engine>(std::move(gate), std::move(options))) {}

// Shutdown is explicit because a running open holds its own reference, so the engine can outlive
// this object.
ProviderByteTransport::~ProviderByteTransport() { engine_->http.shutdown(); }

std::size_t ProviderByteTransport::transferCount() const { return engine_->http.transferCount(); }

std::size_t ProviderByteTransport::pauseCount() const { return engine_->http.pauseCount(); }

Task<ProviderByteTransport::Opened> ProviderByteTransport::open(ProviderByteRequest request, ProviderPrivacyPermit permit,
                                                               std::int64_t maximumBytes) {
    const std::stop_token token = co_await currentStopToken();
    // The local reference keeps the engine valid across the wait, even if the transport is
    // destroyed meanwhile.
    const std::shared_ptr<Engine> engine = engine_;
    engine->gate->check(permit);

    HTTPTransferRequest httpRequest;
    httpRequest.method = std::move(request.method);
    httpRequest.url = std::move(request.url);
    httpRequest.headerFields = std::move(request.headerFields);
    httpRequest.body = std::move(request.body);
    httpRequest.timeout = request.timeout;
    httpRequest.freshConnection = request.freshConnection;
    httpRequest.pausesForSlowReader = request.pausesForSlowReader;
    auto observer = std::make_shared<GateObserver>(engine->gate, permit);
    HTTPTransferEngine::Prepared prepared = engine->http.prepare(std::move(httpRequest), maximumBytes, observer);
    observer->identifier = HTTPTransferEngine::identifier(*prepared.transfer);
    auto transfer = std::make_shared<GatedTransfer>(engine, prepared.transfer);

    std::exception_ptr failure;
    std::optional<HTTPResponseHead> head;
    {
        // If a stop was already requested, the callback runs at once, inside its constructor, and
        // checkCancellation then throws before the gate is asked to start anything.
        std::stop_callback onStop(token, [engine, transfer] { engine->http.cancel(transfer->transfer, std::make_exception_ptr(CancellationError())); });
        try {
            checkCancellation(token);
            engine->gate->resume(transfer, permit);
            // The empty token keeps a stop from ending this wait directly; it acts through the
            // callback above, which cancels the transfer.
            head = co_await decided(prepared.head).withStopToken(std::stop_token());
            // Stop and permit are tested again because either may have changed while the head was
            // on its way.
            checkCancellation(token);
            engine->gate->check(permit);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        // The transfer may already be running, for example when the second permit check fails
        // after the head arrived, so it is cancelled before the error goes on to the caller.
        engine->http.cancel(transfer->transfer, failure);
        std::rethrow_exception(failure);
    }
    std::function<void()> chunkTaken;
    if (request.pausesForSlowReader) {
        // The weak pointer means this callback adds no owner to the transfer. Without pausing,
        // chunkTaken stays empty.
        chunkTaken = [weak = std::weak_ptr<HTTPTransferEngine::Transfer>(prepared.transfer)] {
            if (auto strong = weak.lock()) HTTPTransferEngine::chunkTaken(strong);
        };
    }
    co_return Opened{ProviderHTTPBytes(transfer, std::move(prepared.chunks), engine->gate, permit, std::move(chunkTaken)), std::move(*head)};
}

}  // namespace korvel
