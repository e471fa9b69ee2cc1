#pragma once

#include <functional>
#include <memory>

#include "Companion/CompanionVoiceAudioChunk.h"
#include "Companion/CompanionVoiceCaptureGate.h"
#include "KORVELPlatform/Async/AsyncStream.h"
#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

// The microphone tap and the configuration-change observer of a recording run.
namespace CompanionVoiceAudioCallbacks {

using RawStream = AsyncStream<CompanionVoiceAudioChunkPointer>;
// A microphone buffer as the input device delivers it.
using Tap = std::function<void(const PcmBuffer& buffer)>;

// Copies each buffer into a chunk and yields it to the raw stream; nothing else, so the audio
// thread is never held up. A buffer that cannot be copied ends the stream with that error, and a
// full stream ends with `audioOverflow`: chunks are never skipped silently. Any thread.
Tap makeTap(RawStream::Continuation continuation);

// A block to call on a configuration change, from any thread: while the gate is open it posts
// `onChange` to the main executor, which runs it only if the gate is still open then.
std::function<void()> makeConfigurationObserver(std::shared_ptr<CompanionVoiceCaptureGate> gate, Executor& mainExecutor,
                                                std::function<void()> onChange);

// A copy of `source` with its format, frame length and sample bytes. Throws
// `CompanionVoiceInputError`: `audioUnavailable` for 0 or more than 16,384 frames,
// `audioConversion` for planes that do not match the copy's.
std::shared_ptr<PcmBuffer> copy(const PcmBuffer& source);

}  // namespace CompanionVoiceAudioCallbacks

}  // namespace korvel
