#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELModels/Chat.h"
#include "KORVELModels/Generate.h"
#include "KORVELModels/GenerateParameters.h"
#include "KORVELModels/Generation.h"
#include "KORVELModels/Media.h"
#include "KORVELModels/ModelContainer.h"
#include "KORVELModels/UserInput.h"
#include "KORVELPlatform/Async/AsyncStream.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel::runtime {

// Everything a generation's chat session is made with: the warm model's container, the system
// instructions, the generation settings, media processing, the chat-template context, tools and
// the before-next-token hook.
struct ChatSessionSettings {
    std::shared_ptr<models::ModelContainer> container;
    std::optional<std::string> instructions;
    models::GenerateParameters parameters;
    models::UserInput::Processing processing;
    std::optional<JSON> additionalContext;
    std::optional<JSON> tools;
    models::BeforeNextToken beforeNextToken;
};

// The chat session one generation on a model container runs through: the model library's
// `ChatSession` in production, a scripted one in tests (to produce what the real loop never does:
// no completion information, tool calls, chosen chunks). One generation uses one session and
// drops it at the end.
//
// `streamDetails` starts the answer to `prompt` and returns its elements (text chunks of whole
// characters, completion information, tool calls), produced on the session's own threads;
// dropping or cancelling the stream stops the producer. `synchronize` resolves once no producer
// touches the model any more; `clear` drops the session's caches. Any thread.
class RuntimeChatSession {
public:
    virtual ~RuntimeChatSession() = default;
    virtual AsyncStream<models::Generation> streamDetails(std::string prompt, models::Chat::Role role,
                                                          std::vector<models::InputImage> images,
                                                          std::vector<models::InputVideo> videos,
                                                          std::vector<models::InputAudio> audio) = 0;
    virtual Task<void> synchronize() = 0;
    virtual void clear() = 0;
};

// Makes the chat session of one generation; may throw to refuse the settings.
using ChatSessionFactory = std::function<std::unique_ptr<RuntimeChatSession>(ChatSessionSettings settings)>;

// Sessions of the model library (`models::ChatSession`).
ChatSessionFactory libraryChatSessions();

}  // namespace korvel::runtime
