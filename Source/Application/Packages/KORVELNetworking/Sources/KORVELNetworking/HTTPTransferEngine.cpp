/*
 * Runs HTTP transfers on one background thread that drives a libcurl multi handle. A caller
 * prepares a transfer, which enters the table and gets a head and a chunk stream, and then starts
 * it; other threads only fill queues and wake the thread. Callbacks on that thread feed the head,
 * then the body chunks, with limits on size, silence and backlog. Every ending goes through
 * Core::finish, where removal from the table decides which outcome counts. Easy handles are
 * created, resumed and released on the thread alone.
 */
#include "KORVELNetworking/HTTPTransferEngine.h"

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "KORVELNetworking/Curl.h"
#include "KORVELNetworking/CurlFailure.h"
#include "KORVELNetworking/HTTPHeadReader.h"

namespace korvel {

namespace {

// One response's head, interim heads included.
constexpr std::size_t maximumHeadBytes = 65536;
// Chunks waiting for a slow reader; one more fails or pauses the transfer. A paused one goes on
// once fewer than half wait.
constexpr std::size_t maximumWaitingChunks = 4096;
// That is 2048. The gap between the two marks keeps a paused transfer from stopping and starting
// again at every chunk.
constexpr std::size_t resumingWaitingChunks = maximumWaitingChunks / 2;

// Atomic because transfers may be created on several threads at once. Engines share the counter,
// so an identifier is unique in the process.
std::atomic<std::uint64_t> nextTransferIdentifier{1};


}  // namespace

// The shared state of the transport and its thread. `lock` guards the transfer table, each
// transfer's counters, the start and stop queues and the multi handle's life; the easy handles
// and everything the libcurl callbacks touch belong to the thread.
struct HTTPTransferEngine::Core {
    explicit Core(Options options) : options(std::move(options)) {}

    // Builds the error through the transport's own factory. The code and system error are filled
    // in for Kind::curl and keep their defaults for the other kinds.
    std::exception_ptr failed(HTTPTransferFailure::Kind kind, CURLcode code = CURLE_OK, long osErrno = 0) const {
        return options.failure(HTTPTransferFailure{kind, code, osErrno});
    }

    void add(const std::shared_ptr<Transfer>& transfer);
    void start(const std::shared_ptr<Transfer>& transfer);
    // Lets a transfer paused for its reader go on, from the reader's thread.
    void resumeReading(const std::shared_ptr<Transfer>& transfer);
    void cancel(const std::shared_ptr<Transfer>& transfer, std::exception_ptr error);
    // Ends a transfer: the first call wins, later ones do nothing.
    void finish(Transfer& transfer, std::exception_ptr error);
    bool isOpen(const Transfer& transfer);
    void shutdown();
    void run();

    const Options options;

    std::mutex lock;
    // A transfer is open exactly as long as it stands here; its erasure in finish() marks the one
    // ending that counts.
    std::map<std::uint64_t, std::shared_ptr<HTTPTransferEngine::Transfer>> transfers;
    // These three queues are filled under the lock by other threads and emptied by run() at the
    // top of each round.
    std::vector<std::shared_ptr<Transfer>> starting;
    std::vector<std::shared_ptr<Transfer>> stopping;
    std::vector<std::shared_ptr<Transfer>> resuming;
    std::size_t pauses = 0;
    // Created by the first start and null again once run() has ended, so the lock must be held
    // while checking it before a wake-up.
    CURLM* multi = nullptr;
    // Never cleared once set; from then on start, cancel and resume queue nothing.
    bool ending = false;
    std::thread thread;
};

// One request with its response state. It must be owned by a shared_ptr, since cancel() and
// chunkTaken() hand the engine a reference to it. Its members fall into groups by who may touch
// them: the engine's lock, the backlog lock or the engine's thread.
class HTTPTransferEngine::Transfer final : public std::enable_shared_from_this<HTTPTransferEngine::Transfer> {
public:
    Transfer(const std::shared_ptr<HTTPTransferEngine::Core>& engine, HTTPTransferRequest request, std::shared_ptr<Observer> observer,
             std::int64_t maximumBytes, AsyncStream<std::string>::Continuation chunks)
        : engine(engine), request(std::move(request)), observer(std::move(observer)), maximumBytes(maximumBytes), chunks(std::move(chunks)) {}
    ~Transfer() {
        // libcurl uses the caller's list without copying it, so it has to outlive the easy handle.
        // run() holds a reference until release() has freed that handle.
        if (headerList != nullptr) curl_slist_free_all(headerList);
    }

    void cancel() {
        if (auto owner = engine.lock()) owner->cancel(shared_from_this(), owner->failed(HTTPTransferFailure::Kind::cancelled));
    }

    const std::uint64_t id = nextTransferIdentifier++;
    // Weak because the engine's table owns the transfers; a strong reference back would form a
    // cycle that keeps both alive.
    const std::weak_ptr<HTTPTransferEngine::Core> engine;
    const HTTPTransferRequest request;
    const std::shared_ptr<Observer> observer;
    const std::int64_t maximumBytes;
    OneShot<HTTPResponseHead> head;
    AsyncStream<std::string>::Continuation chunks;

    // Under the engine's lock.
    std::int64_t receivedBytes = 0;
    bool receivedHeaders = false;

    // Under `backlogLock`: chunks handed to the stream and not yet taken by the reader, and
    // whether the transfer stands paused for them. The engine's lock is never taken inside it.
    std::mutex backlogLock;
    std::size_t waitingChunks = 0;
    bool pausedForReader = false;

    // The reader took a chunk; any thread.
    void chunkTaken() {
        // The decision is made under the backlog lock but acted on after it is dropped, because
        // resumeReading() takes the engine's lock.
        bool resume = false;
        {
            std::lock_guard guard(backlogLock);
            if (waitingChunks > 0) --waitingChunks;
            // A paused transfer resumes when the count falls from 2048 to 2047. Clearing the flag
            // here makes sure one pause asks for one resumption.
            if (pausedForReader && waitingChunks < resumingWaitingChunks) {
                pausedForReader = false;
                resume = true;
            }
        }
        if (!resume) return;
        if (auto owner = engine.lock()) owner->resumeReading(shared_from_this());
    }

    // The engine's thread only.
    HTTPTransferEngine::Core* owner = nullptr;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    HTTPHeadReader heads{maximumHeadBytes};
    bool headDelivered = false;
    // Written before the head is delivered, read after it.
    std::string effectiveURL;
    // The moment from which idleCheck() measures silence.
    std::chrono::steady_clock::time_point lastActivity;

    // libcurl takes plain functions, so these static callbacks recover the transfer from the
    // context pointer set in prepare(). The data is not null-terminated, hence the explicit
    // length.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
        return static_cast<Transfer*>(context)->header(std::string_view(data, size * count));
    }
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
        return static_cast<Transfer*>(context)->body(std::string_view(data, size * count));
    }
    // libcurl calls this regularly even when no data moves, which is what lets a silent server be
    // noticed. A nonzero result aborts the transfer.
    static int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Transfer*>(context)->idleCheck();
    }

    // Takes one header line. A result other than the line's length makes libcurl abort, so each
    // refusal returns 0. finish() has recorded the real cause before that, and the write error
    // libcurl reports afterwards changes nothing.
    std::size_t header(std::string_view line) {
        lastActivity = std::chrono::steady_clock::now();
        // Trailer fields after the body change nothing.
        if (headDelivered) return line.size();
        switch (heads.add(line)) {
        case HTTPHeadReader::Step::partial:
        case HTTPHeadReader::Step::interim:
            return line.size();
        case HTTPHeadReader::Step::malformed:
        case HTTPHeadReader::Step::tooLarge:
            owner->finish(*this, owner->failed(HTTPTransferFailure::Kind::badServerResponse));
            return 0;
        case HTTPHeadReader::Step::complete:
            break;
        }
        bool accepted = false;
        {
            std::lock_guard guard(owner->lock);
            // Accepts the head only while the transfer is still open, since another thread may
            // have cancelled it in the meantime.
            if (owner->transfers.contains(id) && !receivedHeaders) accepted = receivedHeaders = true;
        }
        if (!accepted) return 0;
        try {
            if (observer) {
                // The observer runs without the engine's lock. Whatever it throws becomes the
                // transfer's error and must not pass through libcurl's C code.
                observer->check();
                observer->headArrived(heads.head());
            }
        } catch (...) {
            owner->finish(*this, std::current_exception());
            return 0;
        }
        char* url = nullptr;
        // The pointer belongs to the easy handle, so the text is copied while that handle still
        // exists.
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) effectiveURL = url;
        // The URL and this flag are set before the head is handed out, because a waiting reader
        // may go on at once.
        headDelivered = true;
        head.succeed(heads.head());
        return line.size();
    }

    // Takes one body chunk through these steps in order: backlog, size cap, observer, stream. The
    // pause comes first because libcurl delivers a paused chunk again, and it would otherwise be
    // counted twice.
    std::size_t body(std::string_view chunk) {
        lastActivity = std::chrono::steady_clock::now();
        // Readers rely on never being woken by an empty chunk.
        if (chunk.empty()) return 0;
        if (request.pausesForSlowReader) {
            bool pause = false;
            {
                std::lock_guard guard(backlogLock);
                // With 4096 chunks waiting, the next one pauses. Test and flag share one lock, so
                // chunkTaken() cannot slip between them. A resumption requested before libcurl has
                // seen the pause waits in the queue for run().
                if (waitingChunks >= maximumWaitingChunks) pause = pausedForReader = true;
            }
            if (pause) {
                std::lock_guard guard(owner->lock);
                ++owner->pauses;
                // libcurl keeps the chunk and hands it over again on resumption, so nothing of it
                // counts yet.
                return CURL_WRITEFUNC_PAUSE;
            }
        }
        bool known = false;
        bool overCap = false;
        {
            std::lock_guard guard(owner->lock);
            known = owner->transfers.contains(id);
            if (known) {
                // Compares against the room left, which avoids overflow in the sum. With a cap of
                // 10 and 8 received, a chunk of 2 still fits and one of 3 is over.
                if (maximumBytes - receivedBytes < static_cast<std::int64_t>(chunk.size())) {
                    overCap = true;
                } else {
                    receivedBytes += static_cast<std::int64_t>(chunk.size());
                }
            }
        }
        if (!known) return 0;
        if (overCap) {
            owner->finish(*this, owner->failed(HTTPTransferFailure::Kind::overCap));
            return 0;
        }
        try {
            if (observer) {
                observer->check();
                // A chunk the observer keeps counts towards the cap but never reaches the stream
                // or the backlog.
                if (observer->keep(chunk)) return chunk.size();
            }
        } catch (...) {
            owner->finish(*this, std::current_exception());
            return 0;
        }
        {
            // Counted before the reader can take it.
            std::lock_guard guard(backlogLock);
            ++waitingChunks;
        }
        // Anything but enqueued means the stream did not take the chunk, and going on would leave
        // a hole in the body.
        if (chunks.yield(std::string(chunk)) != StreamYield::enqueued) {
            owner->finish(*this, owner->failed(HTTPTransferFailure::Kind::readerBehind));
            return 0;
        }
        return chunk.size();
    }

    int idleCheck() {
        {
            // Waiting for our own reader is no silence of the server's.
            std::lock_guard guard(backlogLock);
            if (pausedForReader) lastActivity = std::chrono::steady_clock::now();
        }
        // Measures silence, not total duration: each header line or body chunk restarts the count.
        if (std::chrono::steady_clock::now() - lastActivity < request.timeout) return 0;
        owner->finish(*this, owner->failed(HTTPTransferFailure::Kind::timedOut));
        return 1;
    }

    // The easy handle of this request; false when libcurl refused an option.
    bool prepare(HTTPTransferEngine::Core& engine) {
        // A plain pointer is enough here, as shutdown() joins the thread before the engine's state
        // goes away.
        owner = &engine;
        easy = curl_easy_init();
        if (easy == nullptr) return false;
        // The request's own CA file takes precedence over the engine's. A refusal here carries
        // over into `result`, and the options below are then skipped.
        CURLcode result = applyBaselineOptions(easy, request.caFile ? request.caFile : engine.options.caFile);
        auto set = [&](CURLoption option, auto value) {
            if (result == CURLE_OK) result = curl_easy_setopt(easy, option, value);
        };
        // "Name:" removes libcurl's own field of that name.
        for (const auto& field : request.headerFields) {
            headerList = curl_slist_append(headerList, (field.value.empty() ? field.name + ":" : field.name + ": " + field.value).c_str());
        }
        // No waiting for "100 Continue" before a body.
        headerList = curl_slist_append(headerList, "Expect:");
        set(CURLOPT_URL, request.url.c_str());
        // A GET that has a body takes the other branch, since CURLOPT_HTTPGET would send none.
        if (request.method == "GET" && request.body.empty()) {
            set(CURLOPT_HTTPGET, 1L);
        } else {
            // Setting post fields makes the request a POST, so other methods replace just the
            // verb. The size is set before the copy: libcurl then copies that many bytes instead
            // of stopping at the first null byte.
            if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            set(CURLOPT_COPYPOSTFIELDS, request.body.c_str());
        }
        set(CURLOPT_HTTPHEADER, headerList);
        set(CURLOPT_FOLLOWLOCATION, 0L);
        if (request.freshConnection) set(CURLOPT_FRESH_CONNECT, 1L);
        set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
        // Bounds the transfer as a whole, whereas `timeout` bounds connecting and silence.
        if (request.totalTimeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout->count()));
        // Replaces the "http,https" of the baseline options for this request.
        if (request.protocols) set(CURLOPT_PROTOCOLS_STR, request.protocols->c_str());
        set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        set(CURLOPT_HEADERDATA, this);
        set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
        set(CURLOPT_WRITEDATA, this);
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
        set(CURLOPT_XFERINFODATA, this);
        set(CURLOPT_PRIVATE, this);
        // Silence counts from here, before the server has sent anything.
        lastActivity = std::chrono::steady_clock::now();
        return result == CURLE_OK;
    }

    // Detaches the handle from the multi handle before freeing it. The null left behind tells
    // later stop and resume requests that nothing remains to be done.
    void release(CURLM* multi) {
        if (easy == nullptr) return;
        curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
        easy = nullptr;
    }
};

void HTTPTransferEngine::Core::add(const std::shared_ptr<Transfer>& transfer) {
    std::lock_guard guard(lock);
    transfers[transfer->id] = transfer;
}

// Queues the transfer, and on the first call also creates the multi handle and the thread. The new
// thread waits for this lock before it reads the queues, so it finds both ready.
void HTTPTransferEngine::Core::start(const std::shared_ptr<Transfer>& transfer) {
    std::lock_guard guard(lock);
    if (ending) return;
    starting.push_back(transfer);
    if (!thread.joinable()) {
        multi = curl_multi_init();
        if (options.maximumConnectionsPerHost) curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, *options.maximumConnectionsPerHost);
        thread = std::thread([this] { run(); });
    } else {
        // Cuts short the poll in run(), which could otherwise wait up to a second.
        curl_multi_wakeup(multi);
    }
}

void HTTPTransferEngine::Core::resumeReading(const std::shared_ptr<Transfer>& transfer) {
    std::lock_guard guard(lock);
    if (multi == nullptr || ending) return;
    resuming.push_back(transfer);
    curl_multi_wakeup(multi);
}

void HTTPTransferEngine::Core::cancel(const std::shared_ptr<Transfer>& transfer, std::exception_ptr error) {
    // The caller's error takes effect at once, on this thread. Freeing the easy handle is left to
    // the engine's thread through the stopping queue.
    finish(*transfer, std::move(error));
    std::lock_guard guard(lock);
    if (multi == nullptr || ending) return;
    stopping.push_back(transfer);
    curl_multi_wakeup(multi);
}

// Called from the engine's thread and from cancelling threads alike. The lock covers just the
// erasure, so the observer and the woken readers may call back into the engine.
void HTTPTransferEngine::Core::finish(Transfer& transfer, std::exception_ptr error) {
    bool removed = false;
    {
        std::lock_guard guard(lock);
        removed = transfers.erase(transfer.id) > 0;
    }
    // Runs on every call, repeats included, and before the head and the stream end. An observer
    // must therefore accept more than one ended().
    if (transfer.observer) transfer.observer->ended();
    if (!removed) return;
    // A head that never came: the error, or a response that was no HTTP response at all.
    transfer.head.fail(error ? error : failed(HTTPTransferFailure::Kind::badServerResponse));
    if (error) {
        transfer.chunks.finish(error);
    } else {
        transfer.chunks.finish();
    }
}

bool HTTPTransferEngine::Core::isOpen(const Transfer& transfer) {
    std::lock_guard guard(lock);
    return transfers.contains(transfer.id);
}

// Stops the thread, then ends what it never picked up. A later call finds no thread to join and
// normally an empty table, which is why the destructor may follow an explicit shutdown.
void HTTPTransferEngine::Core::shutdown() {
    {
        std::lock_guard guard(lock);
        ending = true;
        if (multi != nullptr) curl_multi_wakeup(multi);
    }
    // Joined without the lock, because run() needs it to finish its last transfers.
    if (thread.joinable()) thread.join();
    std::map<std::uint64_t, std::shared_ptr<HTTPTransferEngine::Transfer>> left;
    {
        std::lock_guard guard(lock);
        // Works on a copy, since finish() erases from the table during the loop.
        left = transfers;
    }
    for (const auto& [identifier, transfer] : left) finish(*transfer, failed(HTTPTransferFailure::Kind::cancelled));
}

// The thread's loop: take the queues, start, stop, resume, let libcurl work, collect results, then
// sleep. `active` maps easy handles to their transfers and keeps each transfer alive while libcurl
// holds a raw pointer to it.
void HTTPTransferEngine::Core::run() {
    std::map<CURL*, std::shared_ptr<Transfer>> active;
    for (;;) {
        std::vector<std::shared_ptr<Transfer>> toStart;
        std::vector<std::shared_ptr<Transfer>> toStop;
        std::vector<std::shared_ptr<Transfer>> toResume;
        bool end = false;
        {
            std::lock_guard guard(lock);
            toStart.swap(starting);
            toStop.swap(stopping);
            toResume.swap(resuming);
            end = ending;
        }
        for (const auto& transfer : toStart) {
            // Cancelled between start() and this round, so no connection is opened for it.
            if (!isOpen(*transfer)) continue;
            if (!transfer->prepare(*this) || curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
                finish(*transfer, failed(HTTPTransferFailure::Kind::setupFailed));
                transfer->release(multi);
                continue;
            }
            active[transfer->easy] = transfer;
        }
        // Stops follow starts, so a transfer that was queued in both lists is fully released
        // within the same round.
        for (const auto& transfer : toStop) {
            if (transfer->easy == nullptr) continue;
            active.erase(transfer->easy);
            transfer->release(multi);
        }
        if (end) break;
        for (const auto& transfer : toResume) {
            // The transfer may have ended after its reader asked for more; its handle is gone
            // then.
            if (transfer->easy == nullptr) continue;
            // The silence of the server counts from here; the chunk held back may come at once.
            transfer->lastActivity = std::chrono::steady_clock::now();
            curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
        }

        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            const auto found = active.find(message->easy_handle);
            if (found == active.end()) continue;
            // This reference keeps the transfer alive past its removal from `active`.
            const std::shared_ptr<Transfer> transfer = found->second;
            // The result and the system error are read before release(), which invalidates the
            // message and frees the handle.
            const CURLcode result = message->data.result;
            long osErrno = 0;
            curl_easy_getinfo(transfer->easy, CURLINFO_OS_ERRNO, &osErrno);
            active.erase(found);
            transfer->release(multi);
            std::exception_ptr error;
            // On success the error stays null and finish() closes the stream normally. If a
            // callback has already ended the transfer, the outcome set there stands.
            if (result != CURLE_OK) {
                // A head line libcurl found too long is past the head bound as well.
                error = !transfer->headDelivered && isOversizedHeaderLine(result) ? failed(HTTPTransferFailure::Kind::badServerResponse)
                                                                                 : failed(HTTPTransferFailure::Kind::curl, result, osErrno);
            }
            finish(*transfer, error);
        }
        // Sleeps until a socket is ready, a wake-up arrives or 1000 ms have passed.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Transfers still running at shutdown lose their handles first and are then reported as
    // cancelled.
    for (auto& [easy, transfer] : active) {
        transfer->release(multi);
        finish(*transfer, failed(HTTPTransferFailure::Kind::cancelled));
    }
    CURLM* ended = nullptr;
    {
        std::lock_guard guard(lock);
        // Other threads see null from here on and no longer wake the handle, so it can be
        // destroyed outside the lock.
        std::swap(ended, multi);
    }
    curl_multi_cleanup(ended);
}

// Initialises libcurl before any handle can exist; a failure there is thrown from the constructor.
HTTPTransferEngine::HTTPTransferEngine(Options options) : core_(std::make_shared<Core>(std::move(options))) { ensureCurlInitialized(); }

HTTPTransferEngine::~HTTPTransferEngine() { core_->shutdown(); }

void HTTPTransferEngine::shutdown() { core_->shutdown(); }

// Registers the transfer without sending anything, so it already counts as open and can be
// cancelled before start().
HTTPTransferEngine::Prepared HTTPTransferEngine::prepare(HTTPTransferRequest request, std::int64_t maximumBytes, std::shared_ptr<Observer> observer) {
    // The stream holds as many chunks as the backlog limit allows, so a pausing transfer stops
    // before the stream overflows.
    auto [stream, continuation] = AsyncStream<std::string>::make(StreamBuffering::keepingOldest(maximumWaitingChunks));
    auto transfer = std::make_shared<Transfer>(core_, std::move(request), std::move(observer), maximumBytes, continuation);
    core_->add(transfer);
    // A reader that stops reading stops the transfer.
    continuation.setOnTermination([weak = std::weak_ptr<Transfer>(transfer)](StreamTermination how) {
        // The other endings come from finish() itself and leave nothing to cancel.
        if (how != StreamTermination::cancelled) return;
        // The weak reference avoids a cycle, because the transfer itself holds the continuation
        // that carries this handler.
        if (auto strong = weak.lock()) strong->cancel();
    });
    // Copied first because the braces below are evaluated left to right, and `transfer` is already
    // moved from by the second element.
    OneShot<HTTPResponseHead> head = transfer->head;
    return Prepared{std::move(transfer), std::move(head), std::move(stream)};
}

void HTTPTransferEngine::start(const std::shared_ptr<Transfer>& transfer) { core_->start(transfer); }

void HTTPTransferEngine::cancel(const std::shared_ptr<Transfer>& transfer, std::exception_ptr error) { core_->cancel(transfer, std::move(error)); }

void HTTPTransferEngine::chunkTaken(const std::shared_ptr<Transfer>& transfer) { transfer->chunkTaken(); }

std::uint64_t HTTPTransferEngine::identifier(const Transfer& transfer) { return transfer.id; }

// Read without a lock, so it is meant for callers that have already received the head.
std::string HTTPTransferEngine::effectiveURL(const Transfer& transfer) { return transfer.effectiveURL; }

const HTTPTransferRequest& HTTPTransferEngine::request(const Transfer& transfer) { return transfer.request; }

// Counts transfers prepared but not yet started as well as the running ones.
std::size_t HTTPTransferEngine::transferCount() const {
    std::lock_guard guard(core_->lock);
    return core_->transfers.size();
}

// A running total of pauses; resuming a transfer does not lower it.
std::size_t HTTPTransferEngine::pauseCount() const {
    std::lock_guard guard(core_->lock);
    return core_->pauses;
}

}  // namespace korvel
