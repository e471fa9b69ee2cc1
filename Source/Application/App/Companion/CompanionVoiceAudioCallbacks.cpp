/*
 * Copies microphone buffers on the thread that delivers them and yields the copies to a stream,
 * and forwards configuration changes to the main executor. A failed copy or a refused yield
 * reaches the consumer as the error that ends the stream. The gate is shared with its owner, so
 * closing it also silences changes that are already posted.
 */
#include "Companion/CompanionVoiceAudioCallbacks.h"

#include <cstring>
#include <exception>
#include <utility>

#include "Companion/CompanionVoiceInputError.h"

namespace korvel::CompanionVoiceAudioCallbacks {

namespace {

constexpr std::uint32_t maximumTapFrames = 16'384;

[[noreturn]] void raise(CompanionVoiceInputError::Kind kind) { throw CompanionVoiceInputError(kind); }

}  // namespace

std::shared_ptr<PcmBuffer> copy(const PcmBuffer& source) {
    using Kind = CompanionVoiceInputError::Kind;
    if (source.frameLength() == 0 || source.frameLength() > maximumTapFrames) raise(Kind::audioUnavailable);
    std::shared_ptr<PcmBuffer> copied = PcmBuffer::make(source.format(), source.frameLength());
    if (!copied) raise(Kind::audioUnavailable);
    copied->setFrameLength(source.frameLength());
    if (copied->planes().size() != source.planes().size()) raise(Kind::audioConversion);
    for (std::size_t index = 0; index < source.planes().size(); ++index) {
        const PcmBuffer::Plane& from = source.planes()[index];
        PcmBuffer::Plane& to = copied->planes()[index];
        // The copy's plane may be larger than the source's but not smaller, which keeps the memcpy
        // inside both.
        if (from.data == nullptr || to.data == nullptr || to.byteSize < from.byteSize) raise(Kind::audioConversion);
        std::memcpy(to.data, from.data, from.byteSize);
    }
    return copied;
}

Tap makeTap(RawStream::Continuation continuation) {
    return [continuation = std::move(continuation)](const PcmBuffer& buffer) {
        std::shared_ptr<PcmBuffer> copied;
        try {
            copied = copy(buffer);
        } catch (...) {
            // Passing on the current exception keeps the kind that `copy` chose, so the consumer
            // can tell an unusable buffer from mismatched planes.
            continuation.finish(std::current_exception());
            return;
        }
        auto chunk = std::make_shared<const CompanionVoiceAudioChunk>(CompanionVoiceAudioChunk{std::move(copied)});
        if (continuation.yield(std::move(chunk)) == StreamYield::refused) {
            continuation.finish(std::make_exception_ptr(CompanionVoiceInputError(CompanionVoiceInputError::Kind::audioOverflow)));
        }
    };
}

std::function<void()> makeConfigurationObserver(std::shared_ptr<CompanionVoiceCaptureGate> gate, Executor& mainExecutor,
                                                std::function<void()> onChange) {
    // The executor is captured by reference and must outlive the returned block.
    return [gate = std::move(gate), &mainExecutor, onChange = std::move(onChange)] {
        // A closed gate costs nothing on the posting thread.
        if (!gate->isActive()) return;
        // The posted work holds its own copies of the gate and `onChange`, so it stays valid if
        // the observer is destroyed before it runs.
        mainExecutor.post([gate, onChange] {
            if (gate->isActive()) onChange();
        });
    };
}

}  // namespace korvel::CompanionVoiceAudioCallbacks
