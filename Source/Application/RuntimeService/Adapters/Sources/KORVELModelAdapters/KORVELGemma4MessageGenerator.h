#pragma once

#include <memory>

#include "KORVELModels/Gemma4MessageGenerator.h"

namespace korvel {

// The message generator of the Gemma 4 adapters: a system message keeps its text as a plain
// string; a user, assistant or tool message gets one {"type": "image"} per image, then one
// {"type": "video"} per video, then one {"type": "audio"} per audio clip, then {"type": "text",
// "text": …}; the library's tool step then adds "tool_call_id" and "tool_calls". Immutable.
class KORVELGemma4MessageGenerator final : public models::Gemma4MessageGenerator {
public:
    static std::shared_ptr<const KORVELGemma4MessageGenerator> shared();
};

}  // namespace korvel
