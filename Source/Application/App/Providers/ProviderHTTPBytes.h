#pragma once

#include <algorithm>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "KORVELPlatform/Async/AsyncStream.h"
#include "KORVELPlatform/Cancellation.h"
#include "Providers/ProviderPrivacyGate.h"

namespace korvel {

// The body of one Client response, read byte by byte. Private Mode and cancellation are checked
// at every chunk boundary; within a chunk a byte costs an index comparison. The reader owns the
// transfer: destroying the value (or `cancel`) stops it. One consumer; move-only.
class ProviderHTTPBytes final {
    enum class Taken { bytes, empty, end };

public:
    // `chunkTaken`, when set, hears every chunk the reader takes from `chunks`, on its thread.
    ProviderHTTPBytes(std::shared_ptr<ProviderPrivacyTask> transfer, AsyncStream<std::string> chunks,
                      std::shared_ptr<ProviderPrivacyGate> gate, ProviderPrivacyPermit permit, std::function<void()> chunkTaken = {});
    ProviderHTTPBytes(ProviderHTTPBytes&&) noexcept = default;
    ProviderHTTPBytes& operator=(ProviderHTTPBytes&&) noexcept;
    ~ProviderHTTPBytes();

    // What `co_await bytes.next()` does: while the current chunk has bytes it is ready at once,
    // without suspending, allocating or locking; otherwise it checks cancellation and the gate and
    // takes the next chunk, suspending only when none is queued. No task is made on either path,
    // so a reader far behind does not nest a resumption per chunk.
    class NextByte {
    public:
        bool await_ready() const noexcept { return bytes_.offset_ < bytes_.buffer_.size(); }
        template <class P>
        bool await_suspend(std::coroutine_handle<P> handle) {
            const std::stop_token& token = handle.promise().stopToken;
            for (;;) {
                checkCancellation(token);
                bytes_.gate_->check(bytes_.permit_);
                waiting_.emplace(bytes_.chunks_.next());
                if (!waiting_->await_ready()) return waiting_->await_suspend(handle);
                taken_ = bytes_.take(waiting_->await_resume());
                waiting_.reset();
                if (taken_ != Taken::empty) return false;
            }
        }
        std::optional<std::uint8_t> await_resume() {
            if (waiting_) {
                // Woken by a chunk. The transport never queues an empty one.
                taken_ = bytes_.take(waiting_->await_resume());
                waiting_.reset();
            }
            if (taken_ == Taken::end) return std::nullopt;
            return static_cast<std::uint8_t>(bytes_.buffer_[bytes_.offset_++]);
        }

    private:
        friend class ProviderHTTPBytes;
        explicit NextByte(ProviderHTTPBytes& bytes) : bytes_(bytes) {}
        ProviderHTTPBytes& bytes_;
        std::optional<AsyncStream<std::string>::NextAwaiter> waiting_;
        Taken taken_ = Taken::bytes;
    };

    // The next byte; none at the end of the body. Throws `CancellationError` when the reading
    // task is cancelled (also while it waits), PrivateModeError when the gate closed or moved
    // past the permit, and the transfer's error (ProviderURLError) after the bytes it delivered.
    NextByte next() { return NextByte(*this); }

    // The bytes of the current chunk that `next` has not handed out yet, to be read in place;
    // `skip` marks the first `count` of them read. Neither checks cancellation or the gate.
    std::string_view buffered() const noexcept { return std::string_view(buffer_).substr(offset_); }
    void skip(std::size_t count) noexcept { offset_ += std::min(count, buffer_.size() - offset_); }
    // Whether `next` would go on without waiting: bytes left in the current chunk, another chunk
    // already received, or the end of the body.
    bool isReadyWithoutWaiting();

    // Stops the transfer; reading then ends with its error.
    void cancel();
    // Stops the transfer from anywhere, as long as it runs; holds it no longer than that.
    std::function<void()> canceller() const;

private:
    // Makes a chunk the current one.
    Taken take(std::optional<std::string> chunk);

    std::shared_ptr<ProviderPrivacyTask> transfer_;
    AsyncStream<std::string> chunks_;
    std::shared_ptr<ProviderPrivacyGate> gate_;
    ProviderPrivacyPermit permit_;
    std::function<void()> chunkTaken_;
    std::string buffer_;
    std::size_t offset_ = 0;
};

}  // namespace korvel
