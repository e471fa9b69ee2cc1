#pragma once

#include "KORVELModels/MessageGenerator.h"

namespace korvel::models {

// The template messages of Gemma 4 chat templates: a system message keeps its text as a plain
// string; every other message gets a list of typed parts, one {"type": "image"} per image, then
// one {"type": "video"} per video, then one {"type": "audio"} per audio clip, then
// {"type": "text", "text": …}. The template writes one placeholder per media part. Immutable.
class Gemma4MessageGenerator : public MessageGenerator {
public:
    static std::shared_ptr<const Gemma4MessageGenerator> shared();

protected:
    nlohmann::json generate(const Chat::Message& message) const override;
};

}  // namespace korvel::models
