#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KORVELModels/Chat.h"
#include "KORVELModels/Generate.h"
#include "KORVELModels/GenerateParameters.h"
#include "KORVELModels/Generation.h"
#include "KORVELModels/Media.h"
#include "KORVELModels/ModelContainer.h"
#include "KORVELModels/UserInput.h"
#include "KORVELPlatform/Async/AsyncStream.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel::models {

// What a session shares with its producers.
struct ChatSessionState;

// Generates answers to prompts with one model container: the instructions as the system
// message, the prompt in its role with its media, the session's media processing, template
// variables and tools. Each `streamDetails` is a conversation of its own (no earlier turn is
// carried into it) and runs with fresh caches from the model's `newCache`, which the session
// keeps until `clear` or the next generation.
//
// The producer of a stream runs on the library's generation executor, never on the caller's
// executor: the caller's strand stays free while the model computes, and `beforeNextToken` is
// awaited on the producer's side. A session may be used from any thread; its methods do not
// block.
class ChatSession final {
public:
    ChatSession(std::shared_ptr<ModelContainer> container, std::optional<std::string> instructions = std::nullopt,
                GenerateParameters parameters = {}, UserInput::Processing processing = {},
                std::optional<nlohmann::json> additionalContext = std::nullopt, std::optional<nlohmann::json> tools = std::nullopt,
                BeforeNextToken beforeNextToken = {});
    ~ChatSession();
    ChatSession(const ChatSession&) = delete;
    ChatSession& operator=(const ChatSession&) = delete;

    // Starts generating the answer to `prompt` and returns its elements: text chunks of whole
    // characters, then one `info`; a failure of the preparation or the model ends the stream
    // with that error. Abandoning the stream (dropping or cancelling it) cancels the producer
    // before its next model step. Throws ModelError at once, before anything runs, when the
    // session's parameters are refused.
    AsyncStream<Generation> streamDetails(std::string prompt, Chat::Role role = Chat::Role::user, std::vector<InputImage> images = {},
                                          std::vector<InputVideo> videos = {}, std::vector<InputAudio> audio = {});

    // Resolves once every producer this session started has stopped touching the model and the
    // caches.
    Task<void> synchronize() const;

    // Drops the session's caches (a producer still running keeps its own until it ends).
    void clear();

private:
    std::shared_ptr<ModelContainer> container_;
    std::optional<std::string> instructions_;
    GenerateParameters parameters_;
    UserInput::Processing processing_;
    std::optional<nlohmann::json> additionalContext_;
    std::optional<nlohmann::json> tools_;
    BeforeNextToken beforeNextToken_;
    std::shared_ptr<ChatSessionState> state_;
};

}  // namespace korvel::models
