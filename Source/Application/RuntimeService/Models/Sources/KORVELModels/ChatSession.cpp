/*
 * Turns one prompt into a stream of generated elements. `streamDetails` builds the input on the
 * caller's side, registers a completion signal and detaches `produce`, which prepares the input,
 * makes the caches and forwards generated elements into the stream. Both sides share
 * `ChatSessionState` through a shared pointer, so a producer can outlive the session that started
 * it. `synchronize` waits on the signals that the producers decide as their last step.
 */
#include "KORVELModels/ChatSession.h"

#include <mutex>
#include <variant>

#include "KORVELModels/GenerationExecutor.h"
#include "KORVELModels/ModelError.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Async/Start.h"

namespace korvel::models {

// The mutex guards both lists. It is held for short list operations and released before a
// `co_await`, so a suspended coroutine does not keep it locked.
struct ChatSessionState {
    std::mutex mutex;
    KVCacheList caches;
    // One per producer started; decided when it has let go of the model and its caches.
    std::vector<OneShot<std::monostate>> producers;
};

namespace {

// The container's stop ids and the tokenizer's unknown token end a generation.
TokenTextRules textRulesOf(const ModelContainer& container) {
    TokenTextRules rules;
    const auto& stops = container.configuration().eosTokenIds;
    rules.stopTokenIDs.insert(stops.begin(), stops.end());
    if (const auto unknown = container.tokenizer()->unknownTokenID()) rules.stopTokenIDs.insert(*unknown);
    rules.decode = [tokenizer = container.tokenizer()](std::span<const std::int32_t> ids) { return tokenizer->decode(ids); };
    return rules;
}

struct Production {
    std::shared_ptr<ModelContainer> container;
    UserInput input;
    GenerateParameters parameters;
    BeforeNextToken beforeNextToken;
};

Task<void> produce(Production production, std::shared_ptr<ChatSessionState> state, AsyncStream<Generation>::Continuation out,
                   OneShot<std::monostate> done);

}  // namespace

ChatSession::ChatSession(std::shared_ptr<ModelContainer> container, std::optional<std::string> instructions,
                         GenerateParameters parameters, UserInput::Processing processing,
                         std::optional<nlohmann::json> additionalContext, std::optional<nlohmann::json> tools,
                         BeforeNextToken beforeNextToken)
    : container_(std::move(container)),
      instructions_(std::move(instructions)),
      parameters_(std::move(parameters)),
      processing_(std::move(processing)),
      additionalContext_(std::move(additionalContext)),
      tools_(std::move(tools)),
      beforeNextToken_(std::move(beforeNextToken)),
      state_(std::make_shared<ChatSessionState>()) {
    if (!container_) throw ModelError("A chat session needs a model container.");
}

ChatSession::~ChatSession() = default;

AsyncStream<Generation> ChatSession::streamDetails(std::string prompt, Chat::Role role, std::vector<InputImage> images,
                                                   std::vector<InputVideo> videos, std::vector<InputAudio> audio) {
    // Validation comes before the signal is registered, so a refusal leaves no entry in
    // `producers` that would stay undecided.
    parameters_.validate();
    std::vector<Chat::Message> messages;
    if (instructions_) messages.push_back(Chat::Message::system(*instructions_));
    // Built as a user message whatever the role, because `user` is the factory that accepts media;
    // the real role is set just after.
    Chat::Message message = Chat::Message::user(std::move(prompt), std::move(images), std::move(videos), std::move(audio));
    message.role = role;
    messages.push_back(std::move(message));
    UserInput input(std::move(messages));
    input.processing = processing_;
    input.additionalContext = additionalContext_;
    input.tools = tools_;

    auto [stream, continuation] = AsyncStream<Generation>::make();
    std::stop_source stop;
    // The copied stop source shares its state with the token given to `detach`. A stream that ends
    // by finishing requests no stop.
    continuation.setOnTermination([stop](StreamTermination how) mutable {
        if (how == StreamTermination::cancelled) stop.request_stop();
    });
    OneShot<std::monostate> done;
    {
        std::lock_guard lock(state_->mutex);
        // Dropping decided signals here keeps the list from growing with each prompt. The new one
        // is added before the producer is detached, so a `synchronize` called after this method
        // returns will wait for it.
        std::erase_if(state_->producers, [](const auto& producer) { return producer.isDecided(); });
        state_->producers.push_back(done);
    }
    detach(generationExecutor(),
           produce({container_, std::move(input), parameters_, beforeNextToken_}, state_, std::move(continuation), std::move(done)),
           stop.get_token());
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(stream);
}

Task<void> ChatSession::synchronize() const {
    std::vector<OneShot<std::monostate>> producers;
    {
        std::lock_guard lock(state_->mutex);
        // The signals are copied so that waiting happens without the lock. Producers started after
        // this copy are not waited for.
        producers = state_->producers;
    }
    for (const auto& producer : producers) co_await producer;
}

void ChatSession::clear() {
    std::lock_guard lock(state_->mutex);
    state_->caches.clear();
}

namespace {

// Parameters are taken by value so that the coroutine frame owns them across its suspensions.
Task<void> produce(Production production, std::shared_ptr<ChatSessionState> state, AsyncStream<Generation>::Continuation out,
                   OneShot<std::monostate> done) {
    try {
        LMInput input = co_await production.container->prepare(std::move(production.input));
        const std::shared_ptr<const LanguageModel>& model = production.container->model();
        KVCacheList caches = model->newCache(&production.parameters);
        {
            std::lock_guard lock(state->mutex);
            // With overlapping producers, the last one to get here decides which caches the
            // session keeps.
            state->caches = caches;
        }
        co_await generateTokens(model, std::move(input), std::move(caches), std::move(production.parameters),
                                textRulesOf(*production.container), std::move(production.beforeNextToken),
                                [&out](Generation element) { out.yield(std::move(element)); });
        out.finish();
    } catch (...) {
        out.finish(std::current_exception());
    }
    // Reached after success and after a caught failure alike, so waiters in `synchronize` are
    // released either way.
    done.succeed(std::monostate{});
}

}  // namespace

}  // namespace korvel::models
