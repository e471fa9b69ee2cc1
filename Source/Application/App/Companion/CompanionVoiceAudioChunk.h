#pragma once

#include <memory>

#include "Companion/PcmBuffer.h"

namespace korvel {

// A private copy of one microphone buffer, in the microphone's own format. Immutable once made,
// so it crosses threads and tasks without another copy.
struct CompanionVoiceAudioChunk {
    std::shared_ptr<const PcmBuffer> buffer;
};

using CompanionVoiceAudioChunkPointer = std::shared_ptr<const CompanionVoiceAudioChunk>;

}  // namespace korvel
