/*
 * Hands out the chunks of one transfer through a single buffer and read offset, and ties the
 * transfer's life to the reader. A new chunk replaces the buffer once the old one is used up.
 */
#include "Providers/ProviderHTTPBytes.h"

#include "KORVELPlatform/Cancellation.h"

namespace korvel {

ProviderHTTPBytes::ProviderHTTPBytes(std::shared_ptr<ProviderPrivacyTask> transfer, AsyncStream<std::string> chunks,
                                     std::shared_ptr<ProviderPrivacyGate> gate, ProviderPrivacyPermit permit, std::function<void()> chunkTaken)
    : transfer_(std::move(transfer)), chunks_(std::move(chunks)), gate_(std::move(gate)), permit_(permit), chunkTaken_(std::move(chunkTaken)) {}

// The transfer held so far is cancelled before its pointer is overwritten. Without the
// self-assignment check, that would stop the very transfer being kept.
ProviderHTTPBytes& ProviderHTTPBytes::operator=(ProviderHTTPBytes&& other) noexcept {
    if (this != &other) {
        cancel();
        transfer_ = std::move(other.transfer_);
        chunks_ = std::move(other.chunks_);
        gate_ = std::move(other.gate_);
        permit_ = other.permit_;
        chunkTaken_ = std::move(other.chunkTaken_);
        buffer_ = std::move(other.buffer_);
        offset_ = other.offset_;
    }
    return *this;
}

// A moved-from reader has a null transfer_, so destroying it stops nothing.
ProviderHTTPBytes::~ProviderHTTPBytes() { cancel(); }

std::function<void()> ProviderHTTPBytes::canceller() const {
    return [transfer = std::weak_ptr<ProviderPrivacyTask>(transfer_)] {
        if (const auto running = transfer.lock()) running->cancel();
    };
}

void ProviderHTTPBytes::cancel() {
    if (transfer_) transfer_->cancel();
}

bool ProviderHTTPBytes::isReadyWithoutWaiting() {
    if (offset_ < buffer_.size()) return true;
    return chunks_.next().await_ready();
}

ProviderHTTPBytes::Taken ProviderHTTPBytes::take(std::optional<std::string> chunk) {
    // The spent buffer stays, with offset_ at its end, so another read asks the stream again.
    if (!chunk) return Taken::end;
    if (chunkTaken_) chunkTaken_();
    buffer_ = std::move(*chunk);
    offset_ = 0;
    return buffer_.empty() ? Taken::empty : Taken::bytes;
}

}  // namespace korvel
