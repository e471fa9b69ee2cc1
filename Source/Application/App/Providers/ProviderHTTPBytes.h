#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "KORVELPlatform/Async/AsyncStream.h"
#include "KORVELPlatform/Async/Task.h"
#include "Providers/ProviderPrivacyGate.h"

namespace korvel {

// The body of one Client response, read byte by byte. Private Mode and cancellation are checked
// at every chunk boundary; within a chunk a byte costs an index comparison. The reader owns the
// transfer: destroying the value (or `cancel`) stops it. One consumer; move-only.
class ProviderHTTPBytes final {
public:
    ProviderHTTPBytes(std::shared_ptr<ProviderPrivacyTask> transfer, AsyncStream<std::string> chunks,
                      std::shared_ptr<ProviderPrivacyGate> gate, ProviderPrivacyPermit permit);
    ProviderHTTPBytes(ProviderHTTPBytes&&) noexcept = default;
    ProviderHTTPBytes& operator=(ProviderHTTPBytes&&) noexcept;
    ~ProviderHTTPBytes();

    // What `co_await bytes.next()` does: while the current chunk has bytes it is ready at once,
    // without suspending, allocating or locking; otherwise it waits for the next chunk.
    class NextByte {
    public:
        bool await_ready() const noexcept { return bytes_.offset_ < bytes_.buffer_.size(); }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> handle) {
            refill_.emplace(bytes_.refill());
            refillAwaiter_.emplace(std::move(*refill_).operator co_await());
            return refillAwaiter_->await_suspend(handle);
        }
        std::optional<std::uint8_t> await_resume() {
            if (refillAwaiter_) return refillAwaiter_->await_resume();
            return static_cast<std::uint8_t>(bytes_.buffer_[bytes_.offset_++]);
        }

    private:
        friend class ProviderHTTPBytes;
        explicit NextByte(ProviderHTTPBytes& bytes) : bytes_(bytes) {}
        ProviderHTTPBytes& bytes_;
        std::optional<Task<std::optional<std::uint8_t>>> refill_;
        std::optional<Task<std::optional<std::uint8_t>>::Awaiter> refillAwaiter_;
    };

    // The next byte; none at the end of the body. Throws `CancellationError` when the reading
    // task is cancelled (also while it waits), PrivateModeError when the gate closed or moved
    // past the permit, and the transfer's error (ProviderURLError) after the bytes it delivered.
    NextByte next() { return NextByte(*this); }

    // Stops the transfer; reading then ends with its error.
    void cancel();

private:
    Task<std::optional<std::uint8_t>> refill();

    std::shared_ptr<ProviderPrivacyTask> transfer_;
    AsyncStream<std::string> chunks_;
    std::shared_ptr<ProviderPrivacyGate> gate_;
    ProviderPrivacyPermit permit_;
    std::string buffer_;
    std::size_t offset_ = 0;
};

}  // namespace korvel
