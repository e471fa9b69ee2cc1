/*
 * Downloads one file over HTTP or HTTPS into an existing target, on a thread of its own that
 * drives libcurl while the coroutine `run` waits. libcurl hands head lines to `header`;
 * `endOfHead` judges the final head and opens the target, and only then can `body` write. The
 * first error recorded, from a callback, the idle check or cancellation, decides the result.
 * `perform` releases its handles and the file before it settles the outcome, and `run` joins the
 * thread before it returns or throws.
 */
#include "LocalModels/ManagedModelChunkedDownloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "LocalModels/ManagedModelInstallError.h"
#include "LocalModels/ModelDownloadURLError.h"
#include "KORVELNetworking/Curl.h"
#include "KORVELNetworking/CurlFailure.h"
#include "KORVELNetworking/HTTPHeadReader.h"

namespace korvel {

namespace {

// One response's head, interim heads included; a longer one is refused before any body byte.
constexpr std::size_t maximumHeadBytes = 64 * 1024;

// Translates a libcurl result into the error `run` throws. A bad server response becomes an
// install error, the other kinds a `ModelDownloadURLError`.
std::exception_ptr urlFailure(CURLcode code, long osErrno) {
    using Code = ModelDownloadURLError::Code;
    auto error = [](Code c) { return std::make_exception_ptr(ModelDownloadURLError(c)); };
    switch (classifyCurlFailure(code, osErrno)) {
    case CurlFailureKind::timedOut: return error(Code::timedOut);
    case CurlFailureKind::cannotFindHost: return error(Code::cannotFindHost);
    case CurlFailureKind::cannotConnectToHost: return error(Code::cannotConnectToHost);
    case CurlFailureKind::notConnectedToInternet: return error(Code::notConnectedToInternet);
    case CurlFailureKind::networkConnectionLost: return error(Code::networkConnectionLost);
    case CurlFailureKind::serverCertificateUntrusted: return error(Code::serverCertificateUntrusted);
    case CurlFailureKind::secureConnectionFailed: return error(Code::secureConnectionFailed);
    case CurlFailureKind::tooManyRedirects: return error(Code::httpTooManyRedirects);
    case CurlFailureKind::unsupportedURL: return error(Code::unsupportedURL);
    case CurlFailureKind::badServerResponse: return std::make_exception_ptr(ManagedModelInstallError::invalidResponse());
    case CurlFailureKind::unknown: return error(Code::unknown);
    }
    return error(Code::unknown);
}

bool isFollowedRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "http" or "https" from the start of an address, lower-cased; empty for anything else, which
// then fails as an unsupported address.
std::string schemeOf(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) return {};
    std::string scheme(url.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme == "http" || scheme == "https" ? scheme : std::string();
}

// Waits for `outcome` whatever happens to the awaiting task's stop token: cancellation reaches
// the transfer through its own path and comes back as the outcome.
Task<ManagedModelChunkedDownloader::Result> decided(OneShot<ManagedModelChunkedDownloader::Result> outcome) {
    // A task of its own lets `run` give this one wait an empty stop token.
    co_return co_await outcome;
}

}  // namespace

// The state one transfer's thread works on. The curl callbacks, the file and the head run on
// that thread only; `mutex` guards the first error and the multi handle that cancellation wakes.
struct ManagedModelChunkedDownloader::Transfer {
    explicit Transfer(const Parameters& parameters) : p(parameters), targetBytes(parameters.targetBytes) {}

    // A reference to the downloader's own `parameters_`, so the downloader has to outlive the
    // thread; the join in `run` keeps that order as long as the downloader outlives `run` itself.
    const Parameters& p;

    std::mutex mutex;
    std::exception_ptr firstError;
    // Non-null only while the multi handle is in use by the loop in `perform`.
    CURLM* wakeable = nullptr;
    // Set under `mutex` but read without it by the callbacks, hence atomic.
    std::atomic<bool> failed{false};
    std::atomic<bool> cancelled{false};

    // Stays -1 until a head is accepted; `body` relies on that.
    int fd = -1;
    HTTPHeadReader heads{maximumHeadBytes};
    std::optional<HTTPResponseHead> accepted;
    // Bytes the target holds: the caller's count at first, 0 after a truncation, then raised chunk
    // by chunk.
    std::int64_t targetBytes;
    std::optional<Executor::TimePoint> lastProgress;
    // When the transfer last received anything; libcurl's own low-speed check averages over
    // several seconds, so a stall right after a burst would outlast the idle time-out.
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();

    void fail(std::exception_ptr error) {
        std::lock_guard lock(mutex);
        // Later errors are often consequences of the first, so they do not replace it.
        if (!firstError) firstError = std::move(error);
        failed = true;
    }
    template <class E>
    void fail(E error) {
        fail(std::make_exception_ptr(std::move(error)));
    }

    // From the stop callback, on the cancelling thread.
    void cancel() {
        std::lock_guard lock(mutex);
        if (!firstError) firstError = std::make_exception_ptr(CancellationError());
        failed = true;
        cancelled = true;
        // `curl_multi_wakeup` may be called from another thread, and holding the lock keeps
        // `perform` from cleaning up the handle meanwhile. If the handle is not published yet, the
        // loop sees `cancelled` on its first pass.
        if (wakeable != nullptr) curl_multi_wakeup(wakeable);
    }

    // libcurl calls plain functions, so the `Transfer` comes back through the context pointer set
    // in `perform`.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
        return static_cast<Transfer*>(context)->header(std::string_view(data, size * count));
    }
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
        return static_cast<Transfer*>(context)->body(std::string_view(data, size * count));
    }

    std::size_t header(std::string_view line) {
        const std::size_t length = line.size();
        lastActivity = std::chrono::steady_clock::now();
        // Returning fewer bytes than were offered makes libcurl abort the transfer.
        if (failed) return 0;
        // Trailer fields after the body do not reopen the head.
        if (accepted) return length;
        switch (heads.add(line)) {
        case HTTPHeadReader::Step::partial:
        case HTTPHeadReader::Step::interim:
            return length;
        case HTTPHeadReader::Step::complete:
            return endOfHead() ? length : 0;
        case HTTPHeadReader::Step::malformed:
        case HTTPHeadReader::Step::tooLarge:
            fail(ManagedModelInstallError::invalidResponse());
            return 0;
        }
        return 0;
    }

    // The end of a head that is not interim. A followed redirect's is passed over; the final one
    // is judged and, when accepted, opens the target.
    bool endOfHead() {
        const HTTPResponseHead& head = heads.head();
        // A redirect status without a Location has nowhere to lead, so it is judged like any final
        // response.
        if (isFollowedRedirectStatus(head.statusCode) && head.headerValue("Location")) {
            // Resets the reader for the head of the next response.
            heads.startResponse();
            return true;
        }
        const ModelResponseDisposition disposition = p.responseDisposition(head);
        if (disposition.kind() == ModelResponseDisposition::Case::reject) {
            fail(*disposition.error());
            return false;
        }
        // Without `O_CREAT` the file must already exist, and `O_NOFOLLOW` refuses a symbolic link
        // as its last path component.
        const int opened = ::open(p.target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (opened < 0) {
            fail(FileError("opened", p.target, errno));
            return false;
        }
        fd = opened;
        if (disposition.kind() == ModelResponseDisposition::Case::append) {
            // Counting goes on from the caller's `targetBytes`, which therefore has to equal the
            // file's length.
            if (::lseek(fd, 0, SEEK_END) < 0) {
                fail(FileError("positioned", p.target, errno));
                return false;
            }
        } else {
            if (::ftruncate(fd, 0) != 0) {
                fail(FileError("truncated", p.target, errno));
                return false;
            }
            // The body now starts from the first byte. With 40 bytes kept and a full body of 100,
            // the old count would reach 140 and fail the size check.
            targetBytes = 0;
        }
        // Set last, so a head whose target could not be opened or positioned never counts as
        // accepted.
        accepted = head;
        return true;
    }

    std::size_t body(std::string_view chunk) {
        lastActivity = std::chrono::steady_clock::now();
        if (failed) return 0;
        if (fd < 0) {
            fail(ManagedModelInstallError::invalidResponse());
            return 0;
        }
        // Checked before writing: with 900 of 1000 bytes present, a chunk of 150 is refused whole
        // and the file stays at 900.
        const auto newSize = checkedAdd(targetBytes, static_cast<std::int64_t>(chunk.size()));
        if (!newSize || *newSize > p.expectedFileBytes) {
            fail(ManagedModelInstallError::sizeMismatch(p.target.filename().string()));
            return 0;
        }
        std::string_view rest = chunk;
        // `write` may take only part of the chunk, so the loop continues with the remainder and
        // repeats a call interrupted by a signal.
        while (!rest.empty()) {
            const ssize_t written = ::write(fd, rest.data(), rest.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                fail(FileError("written", p.target, errno));
                return 0;
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        targetBytes = *newSize;
        reportProgress();
        return chunk.size();
    }

    void reportProgress() {
        // The first report goes out at once, later ones at least a second apart by the executor's
        // clock.
        const Executor::TimePoint now = p.progressExecutor->now();
        if (lastProgress && now - *lastProgress < std::chrono::seconds(1)) return;
        lastProgress = now;
        const double done = static_cast<double>(p.completedBytesBeforeFile) + static_cast<double>(targetBytes);
        // With 300 bytes from earlier files, 200 here and 1000 in total, this gives 0.5. The cap
        // at 0.999 means a finished transfer does not report 1 from here.
        const double fraction = p.totalBytes > 0 ? std::clamp(done / p.totalBytes, 0.0, 0.999) : 0.0;
        // The callback is copied into the posted job, which may run after this transfer is gone.
        if (p.progress) p.progressExecutor->post([progress = p.progress, fraction] { progress(fraction); });
    }

    // The thread's whole life: set up, transfer, clean up, then decide `outcome` as its last act.
    void perform(const OneShot<Result>& outcome) {
        CURL* easy = curl_easy_init();
        CURLM* multi = curl_multi_init();
        // Asks for the bytes unencoded, since sizes and range offsets count the file's own bytes.
        // libcurl does not copy this list, so it is freed only after the easy handle.
        curl_slist* headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
        const std::string scheme = schemeOf(p.url);
        const std::string range = p.rangeStart ? std::to_string(*p.rangeStart) + "-" : std::string();

        CURLcode result = easy != nullptr && multi != nullptr && headers != nullptr ? CURLE_OK : CURLE_OUT_OF_MEMORY;
        // Keeps the first failure and skips the remaining options, so one check of `result` covers
        // the whole setup.
        auto set = [&](CURLoption option, auto value) {
            if (result == CURLE_OK) result = curl_easy_setopt(easy, option, value);
        };
        if (result == CURLE_OK) result = applyBaselineOptions(easy, p.configuration.caFile);
        set(CURLOPT_URL, p.url.c_str());
        set(CURLOPT_HTTPGET, 1L);
        set(CURLOPT_HTTPHEADER, headers);
        set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
        // A start of 500 gives "500-", which asks for everything from byte 500 on.
        if (p.rangeStart) set(CURLOPT_RANGE, range.c_str());
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, p.configuration.maximumRedirects);
        // A redirect may not leave the scheme the download started with.
        set(CURLOPT_REDIR_PROTOCOLS_STR, scheme.empty() ? "http,https" : scheme.c_str());
        set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(p.configuration.connectTimeout.count()));
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(p.configuration.idleTimeout.count()));
        set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        set(CURLOPT_HEADERDATA, this);
        set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
        set(CURLOPT_WRITEDATA, this);

        // True once `result` holds a verdict, from libcurl or from a failed setup.
        bool done = false;
        long osErrno = 0;
        if (result == CURLE_OK && scheme.empty()) result = CURLE_UNSUPPORTED_PROTOCOL;
        if (result == CURLE_OK && curl_multi_add_handle(multi, easy) != CURLM_OK) result = CURLE_OUT_OF_MEMORY;
        if (result == CURLE_OK) {
            {
                std::lock_guard lock(mutex);
                wakeable = multi;
            }
            const auto idleLimit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(p.configuration.idleTimeout);
            // Restarted here so that setup time does not count as idle. Until the first head line
            // arrives, connecting counts against the same limit.
            lastActivity = std::chrono::steady_clock::now();
            for (;;) {
                if (cancelled) break;
                int running = 0;
                if (curl_multi_perform(multi, &running) != CURLM_OK) break;
                if (running == 0) break;
                const auto idle = std::chrono::steady_clock::now() - lastActivity;
                if (idle >= idleLimit) {
                    fail(ModelDownloadURLError(ModelDownloadURLError::Code::timedOut));
                    break;
                }
                // The extra millisecond makes up for the truncating cast, so the next check falls
                // past the limit. With 300 ms left the wait is 301 ms; longer waits are cut to one
                // second.
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(idleLimit - idle) + std::chrono::milliseconds(1);
                if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<std::int64_t>(wait.count(), 1000)), nullptr) != CURLM_OK) break;
            }
            int queued = 0;
            // Messages have to be read before the easy handle is removed, which discards them.
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                    result = message->data.result;
                    done = true;
                }
            }
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
            {
                // Cleared under the lock before the cleanup below, so `cancel` cannot wake a
                // handle that has been freed.
                std::lock_guard lock(mutex);
                wakeable = nullptr;
            }
            curl_multi_remove_handle(multi, easy);
        } else {
            // Setup failed, and `result` already says why.
            done = true;
        }
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
        if (fd >= 0) ::close(fd);  // a close error changes nothing: every byte was written
        fd = -1;

        std::exception_ptr error;
        {
            // A recorded error goes before libcurl's result: a size mismatch, for instance,
            // reaches libcurl only as a failed write. A cancellation that arrives before this read
            // wins even over a complete body.
            std::lock_guard lock(mutex);
            error = firstError;
        }
        if (error) {
            outcome.fail(error);
        } else if (!done) {
            // The loop ended on a multi-handle error without a verdict for the transfer.
            outcome.fail(ModelDownloadURLError(ModelDownloadURLError::Code::unknown));
        } else if (result != CURLE_OK && !accepted && isOversizedHeaderLine(result)) {
            // A head line libcurl found too long is past the head bound as well.
            outcome.fail(ManagedModelInstallError::invalidResponse());
        } else if (result != CURLE_OK) {
            outcome.fail(urlFailure(result, osErrno));
        } else if (!accepted) {
            outcome.fail(ManagedModelInstallError::invalidResponse());
        } else if (targetBytes < p.expectedFileBytes) {
            // A close-delimited body that ended early was cut off like one short of its length:
            // the bytes stay, and the next attempt resumes after them.
            outcome.fail(ModelDownloadURLError(ModelDownloadURLError::Code::networkConnectionLost));
        } else {
            // `body` refuses anything beyond the expected size and the branch above anything short
            // of it, so the count here is exactly `expectedFileBytes`.
            outcome.succeed(Result{std::move(*accepted), targetBytes});
        }
    }
};

ManagedModelChunkedDownloader::ManagedModelChunkedDownloader(Parameters parameters) : parameters_(std::move(parameters)) {}

Task<ManagedModelChunkedDownloader::Result> ManagedModelChunkedDownloader::run() {
    const std::stop_token token = co_await currentStopToken();
    checkCancellation(token);
    const Parameters& p = parameters_;
    // A target that already holds all expected bytes is accepted, an expected size of 0 is not.
    if (!(p.expectedFileBytes > 0 && p.targetBytes >= 0 && p.targetBytes <= p.expectedFileBytes)) {
        throw ManagedModelInstallError::invalidResponse();
    }
    ensureCurlInitialized();

    auto transfer = std::make_shared<Transfer>(p);
    OneShot<Result> outcome;
    // If a stop was already requested, the callback runs inside this constructor, and the check
    // below throws before a thread exists. Declared before `joined`, it is destroyed after it, so
    // cancellation can still reach the thread until the join.
    std::stop_callback onStop(token, [transfer] { transfer->cancel(); });
    if (token.stop_requested()) throw CancellationError();

    // Joins the thread on every way out, the destruction of a suspended `run()` included, after
    // stopping the transfer so the join does not wait for a time-out.
    struct Joined {
        std::shared_ptr<Transfer> transfer;
        std::thread thread;
        ~Joined() {
            // After the normal join below the thread is no longer joinable, and nothing is left to
            // do.
            if (!thread.joinable()) return;
            transfer->cancel();
            thread.join();
        }
    } joined{transfer, std::thread([transfer, outcome] { transfer->perform(outcome); })};

    std::optional<Result> value;
    std::exception_ptr failure;
    try {
        // The empty token keeps cancellation from ending this wait early; `perform` settles the
        // outcome on each of its paths, cancelled ones included.
        value = co_await decided(outcome).withStopToken(std::stop_token());
    } catch (...) {
        failure = std::current_exception();
    }
    // Deciding the outcome is the thread's last act, so this join is short. The failure is kept
    // and rethrown afterwards so that both ways out pass through it.
    joined.thread.join();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*value);
}

}  // namespace korvel
