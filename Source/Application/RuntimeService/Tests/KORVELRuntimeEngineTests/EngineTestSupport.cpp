#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include "KORVELModelFixtures/StandInModel.h"
#include "KORVELModels/ModelError.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel::runtime::test {

// The sink captures this object, which is why the class cannot be copied and the destructor
// replaces the sink with an empty one. The category is tested first, so lines of other channels
// are dropped without having their subsystem or level checked.
AllocatorLog::AllocatorLog() {
    Logger::setSinkForTesting([this](Logger::Level level, std::string_view subsystem, std::string_view category,
                                     std::string_view message) {
        if (category != "MLXAllocator") return;
        EXPECT_EQ(subsystem, "app.korvel.Tessary.viverodoro");
        EXPECT_EQ(level, Logger::Level::notice);
        const std::lock_guard lock(mutex_);
        lines_.emplace_back(message);
    });
}

AllocatorLog::~AllocatorLog() { Logger::setSinkForTesting({}); }

std::vector<std::string> AllocatorLog::lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> AllocatorLog::reclaimReasons() const {
    static constexpr std::string_view prefix = "MLX cache reclaim ";
    std::vector<std::string> reasons;
    for (const std::string& line : lines()) {
        if (!line.starts_with(prefix)) continue;
        // The reason is the text between the prefix and the first colon. For "MLX cache reclaim
        // idle: done" the prefix is 18 long and the colon is at 22, so four characters, "idle",
        // are taken. Without a colon, npos makes the count huge and substr stops at the end of the
        // line.
        reasons.push_back(line.substr(prefix.size(), line.find(':') - prefix.size()));
    }
    return reasons;
}

void AllocatorLog::clear() {
    const std::lock_guard lock(mutex_);
    lines_.clear();
}

WarmModel warmModel(std::string revision, std::uint64_t lastUsedOrdinal) {
    WarmModel model;
    model.revision = std::move(revision);
    model.lastUsedOrdinal = lastUsedOrdinal;
    model.inputModalities = {KORVELModelInputModality::text};
    return model;
}

// Works on its own copy, so the idle record a test passes in can still be compared with the
// result. The flag and the request ID are set together.
WarmModel generating(WarmModel model, UUID requestID) {
    model.generationActive = true;
    model.activeGenerationRequestID = requestID;
    return model;
}

namespace {

// Encodes everything to nothing and knows no token, but asking for a chat template throws, so a
// test that renders a chat with it by mistake gets an error and not an empty prompt.
class SilentTokenizer final : public models::Tokenizer {
public:
    std::vector<std::int32_t> encode(std::string_view, bool) const override { return {}; }
    std::string decode(std::span<const std::int32_t>, bool) const override { return {}; }
    std::optional<std::int32_t> tokenToID(std::string_view) const override { return std::nullopt; }
    std::optional<std::string> idToToken(std::int32_t) const override { return std::nullopt; }
    std::optional<std::string> bosToken() const override { return std::nullopt; }
    std::optional<std::string> eosToken() const override { return std::nullopt; }
    std::optional<std::string> unknownToken() const override { return std::nullopt; }
    std::optional<std::int32_t> bosTokenID() const override { return std::nullopt; }
    std::optional<std::int32_t> eosTokenID() const override { return std::nullopt; }
    std::optional<std::int32_t> unknownTokenID() const override { return std::nullopt; }
    std::vector<std::int32_t> applyChatTemplate(const nlohmann::ordered_json&, const nlohmann::ordered_json&,
                                                const nlohmann::ordered_json&) const override {
        throw models::MissingChatTemplateError();
    }
};

// Tokens are bytes; the chat template is the bytes of each message's role and content.
class ByteTokenizer final : public models::Tokenizer {
public:
    std::vector<std::int32_t> encode(std::string_view text, bool) const override {
        // One token per char and no special tokens, whatever the flag says: "A" becomes 65, and
        // decode turns 65 back into "A".
        return std::vector<std::int32_t>(text.begin(), text.end());
    }
    std::string decode(std::span<const std::int32_t> ids, bool) const override {
        std::string text;
        for (const std::int32_t id : ids) text.push_back(static_cast<char>(id));
        return text;
    }
    std::optional<std::int32_t> tokenToID(std::string_view) const override { return std::nullopt; }
    std::optional<std::string> idToToken(std::int32_t) const override { return std::nullopt; }
    std::optional<std::string> bosToken() const override { return std::nullopt; }
    std::optional<std::string> eosToken() const override { return std::nullopt; }
    std::optional<std::string> unknownToken() const override { return std::nullopt; }
    std::optional<std::int32_t> bosTokenID() const override { return std::nullopt; }
    std::optional<std::int32_t> eosTokenID() const override { return std::nullopt; }
    std::optional<std::int32_t> unknownTokenID() const override { return std::nullopt; }
    std::vector<std::int32_t> applyChatTemplate(const nlohmann::ordered_json& messages, const nlohmann::ordered_json&,
                                                const nlohmann::ordered_json&) const override {
        std::vector<std::int32_t> tokens;
        for (const auto& message : messages) {
            // Nothing separates role from content or one message from the next: role "user" with
            // content "hi" gives the six tokens of "userhi". A message without either key, or with
            // content that is not a string, throws.
            const std::string text = message.at("role").get<std::string>() + message.at("content").get<std::string>();
            tokens.insert(tokens.end(), text.begin(), text.end());
        }
        return tokens;
    }
};

class RefusingProcessor final : public models::UserInputProcessor {
public:
    Task<models::LMInput> prepare(models::UserInput) const override {
        throw models::ModelError("this container prepares nothing");
        // Never reached, but the co_return makes this function a coroutine, so the error travels
        // in the task and appears where the task is awaited. Without it the throw would leave the
        // call itself.
        co_return models::LMInput{};
    }
};

}  // namespace

std::shared_ptr<models::ModelContainer> inMemoryContainer() {
    models::ModelContext context;
    context.model = models::fixtures::StandInModel::create(models::fixtures::standInConfiguration().dump());
    context.tokenizer = std::make_shared<SilentTokenizer>();
    context.processor = std::make_shared<RefusingProcessor>();
    return std::make_shared<models::ModelContainer>(std::move(context));
}

namespace {

// Takes a list of any of the three media variants. An item that holds no path still gets an entry,
// so counts and positions match the input.
std::vector<std::string> pathsOf(const auto& items) {
    std::vector<std::string> paths;
    for (const auto& item : items) {
        const auto* path = std::get_if<std::filesystem::path>(&item);
        paths.push_back(path ? path->string() : "(in memory)");
    }
    return paths;
}

}  // namespace

// Records the input first and builds tokens afterwards, so a system message that is dropped from
// the tokens still shows up in seen(). A plain text prompt throws from std::get before anything is
// recorded.
Task<models::LMInput> ScriptedProcessor::prepare(models::UserInput input) const {
    Seen seen;
    for (const models::Chat::Message& message : std::get<std::vector<models::Chat::Message>>(input.prompt)) {
        seen.messages.emplace_back(models::Chat::roleName(message.role), message.content);
    }
    seen.images = pathsOf(input.images);
    seen.videos = pathsOf(input.videos);
    seen.audio = pathsOf(input.audio);
    seen.context = input.additionalContext;
    seen.processing = input.processing;
    {
        const std::lock_guard lock(mutex_);
        seen_.push_back(seen);
    }
    std::vector<std::int32_t> tokens;
    // Read without the mutex, so `fixed` has to be set before any work starts. The messages then
    // have no influence on the tokens, only on the record.
    if (fixed) {
        tokens.assign(static_cast<std::size_t>(fixed->tokenCount), 7);
    } else {
        for (const auto& [role, content] : seen.messages) {
            // With ("system", "Be") and ("user", "hi") the tokens number 8 + 6 = 14 when the
            // system role is kept and 6 when it is not.
            if (role == "system" && !keepsSystemRole_) continue;
            for (const char byte : role + content) tokens.push_back(static_cast<unsigned char>(byte));
        }
    }
    models::LMInput prepared;
    prepared.text.tokens = mx::Array(tokens, {static_cast<std::int64_t>(tokens.size())});
    if (fixed) prepared.text.sequenceLengths = fixed->sequenceLengths;
    co_return prepared;
}

std::vector<ScriptedProcessor::Seen> ScriptedProcessor::seen() const {
    const std::lock_guard lock(mutex_);
    return seen_;
}

// The processor is shared, so a test that keeps its own pointer can read seen() after the engine
// has used the container.
std::shared_ptr<models::ModelContainer> scriptedContainer(std::shared_ptr<const models::UserInputProcessor> processor) {
    models::ModelContext context;
    context.model = models::fixtures::StandInModel::create(models::fixtures::standInConfiguration().dump());
    context.tokenizer = std::make_shared<ByteTokenizer>();
    context.processor = std::move(processor);
    return std::make_shared<models::ModelContainer>(std::move(context));
}

// The mutex guards every field but streamStarted, which is never reassigned and is used without
// it. `script`, `holdOpen` and `failure` are the answer for streams still to come; the rest is
// what sessions have done so far.
struct ScriptedChatSessions::State {
    mutable std::mutex mutex;
    std::vector<models::Generation> script;
    bool holdOpen = false;
    std::exception_ptr failure;
    // The stream most recently held open; a later one that is held open takes its place.
    std::optional<AsyncStream<models::Generation>::Continuation> open;
    std::vector<ChatSessionSettings> made;
    std::vector<Started> started;
    // Set by the first cancelled stream and never reset.
    bool abandoned = false;
    int synchronizations = 0;
    int clears = 0;
    OneShot<bool> streamStarted;
};

namespace {

class ScriptedChatSession final : public RuntimeChatSession {
public:
    explicit ScriptedChatSession(std::shared_ptr<ScriptedChatSessions::State> state) : state_(std::move(state)) {}

    AsyncStream<models::Generation> streamDetails(std::string prompt, models::Chat::Role role, std::vector<models::InputImage> images,
                                                  std::vector<models::InputVideo> videos,
                                                  std::vector<models::InputAudio> audio) override {
        auto [stream, continuation] = AsyncStream<models::Generation>::make();
        // Captures the state and not the session, so the handler stays valid if the stream
        // outlives the session that made it.
        continuation.setOnTermination([state = state_](StreamTermination how) {
            // Any ending but cancellation returns before the lock is taken. This order matters
            // because finish() ends the stream while holding the same mutex, and locking first
            // could deadlock there.
            if (how != StreamTermination::cancelled) return;
            const std::lock_guard lock(state->mutex);
            state->abandoned = true;
        });
        std::vector<models::Generation> script;
        bool holdOpen = false;
        std::exception_ptr failure;
        {
            const std::lock_guard lock(state_->mutex);
            state_->started.push_back({std::move(prompt), role, pathsOf(images), pathsOf(videos), pathsOf(audio)});
            // Copied, not moved, so the next stream replays the same script. Reading all three
            // settings under one lock keeps a concurrent script() call from mixing old and new
            // values.
            script = state_->script;
            holdOpen = state_->holdOpen;
            failure = state_->failure;
            if (holdOpen) state_->open = continuation;
        }
        // Runs after the lock is released, because a termination handler that sees a cancellation
        // takes the mutex itself.
        for (models::Generation& element : script) continuation.yield(std::move(element));
        // The end follows the elements, so a scripted failure arrives after them, and a null one
        // is a normal end. A stream held open does not get the failure, since finish() passes
        // none.
        if (!holdOpen) continuation.finish(failure);
        // Comes last, so a test that waits for it finds the scripted elements already yielded and,
        // for a held stream, `open` already set. Calling yield() earlier could put an element
        // ahead of the script.
        state_->streamStarted.succeed(true);
        return std::move(stream);
    }
    Task<void> synchronize() override {
        {
            const std::lock_guard lock(state_->mutex);
            ++state_->synchronizations;
        }
        co_return;
    }
    void clear() override {
        const std::lock_guard lock(state_->mutex);
        ++state_->clears;
    }

private:
    std::shared_ptr<ScriptedChatSessions::State> state_;
};

}  // namespace

ScriptedChatSessions::ScriptedChatSessions() : state_(std::make_shared<State>()) {}

ChatSessionFactory ScriptedChatSessions::factory() const {
    // The lambda owns a share of the state, so the engine may keep the factory longer than the
    // ScriptedChatSessions that made it. Settings are recorded before the session exists, in order
    // of creation.
    return [state = state_](ChatSessionSettings settings) -> std::unique_ptr<RuntimeChatSession> {
        {
            const std::lock_guard lock(state->mutex);
            state->made.push_back(std::move(settings));
        }
        return std::make_unique<ScriptedChatSession>(state);
    };
}

// Affects streams started from now on; one that is already running keeps the elements it copied.
void ScriptedChatSessions::script(std::vector<models::Generation> elements, bool holdOpen, std::exception_ptr failure) {
    const std::lock_guard lock(state_->mutex);
    state_->script = std::move(elements);
    state_->holdOpen = holdOpen;
    state_->failure = std::move(failure);
}

void ScriptedChatSessions::yield(models::Generation element) {
    std::optional<AsyncStream<models::Generation>::Continuation> open;
    {
        const std::lock_guard lock(state_->mutex);
        // The continuation is copied out so that the element is yielded without holding the mutex,
        // which the termination handler may need.
        open = state_->open;
    }
    // Fails the test and returns from this function only; the caller goes on. It also keeps the
    // empty optional from being dereferenced.
    ASSERT_TRUE(open) << "no stream is held open";
    open->yield(std::move(element));
}

void ScriptedChatSessions::finish() {
    const std::lock_guard lock(state_->mutex);
    // Unlike yield(), this does nothing when no stream was held open.
    if (state_->open) state_->open->finish();
}

std::vector<ChatSessionSettings> ScriptedChatSessions::made() const {
    // The returned copy is made while the lock is held, so the caller gets a consistent snapshot
    // that later sessions do not change.
    const std::lock_guard lock(state_->mutex);
    return state_->made;
}

std::vector<ScriptedChatSessions::Started> ScriptedChatSessions::started() const {
    const std::lock_guard lock(state_->mutex);
    return state_->started;
}

bool ScriptedChatSessions::abandoned() const {
    const std::lock_guard lock(state_->mutex);
    return state_->abandoned;
}

int ScriptedChatSessions::synchronizations() const {
    const std::lock_guard lock(state_->mutex);
    return state_->synchronizations;
}

int ScriptedChatSessions::clears() const {
    const std::lock_guard lock(state_->mutex);
    return state_->clears;
}

OneShot<bool> ScriptedChatSessions::streamStarted() const { return state_->streamStarted; }

Task<std::shared_ptr<const brightarc::KORVELFlashExecutor::Prepared>> StandInFlashExecutor::prepare(
    std::string prompt, std::vector<brightarc::KORVELFlashMedia> media, std::optional<RuntimeBrightArcRequest> configuration,
    std::optional<bool> thinking, std::optional<std::string> instructions,
    std::shared_ptr<brightarc::KORVELFlashCancellation> cancellation, ProgressCallback onProgress) {
    {
        const std::lock_guard lock(mutex_);
        // The cancellation flag and the progress callback are recorded only as present or absent;
        // neither is used to stop or report anything here.
        prepareCalls_.push_back({std::move(prompt), std::move(media), std::move(configuration), thinking, std::move(instructions),
                                 cancellation != nullptr, static_cast<bool>(onProgress)});
    }
    auto prepared = std::make_shared<Prepared>();
    prepared->tokens.assign(preparedTokenCount, 1);
    co_return prepared;
}

// Produces no text and calls none of its callbacks; a test controls it through the gate and the
// cancellation flag.
Task<RuntimeGenerationMetrics> StandInFlashExecutor::generate(std::shared_ptr<const Prepared> prepared, UUID, std::int64_t maxTokens,
                                                              std::shared_ptr<brightarc::KORVELFlashCancellation> cancellation,
                                                              std::optional<KORVELReasoningOutputContract>,
                                                              std::int64_t prefillChunkSize, BeforeNextToken, ProgressCallback,
                                                              ChunkCallback) {
    seenCancellation = cancellation;
    seenPrefillChunkSize = prefillChunkSize;
    // Told after both seen values are stored, so a test that waits for it can read them while this
    // call is still held at the gate.
    generateStarted.succeed(true);
    if (generateGate) {
        // The lambda captures nothing and takes the gate as a parameter, which is copied into the
        // coroutine frame. A capture would be destroyed with the lambda at the end of this
        // statement, before the task is awaited.
        Task<bool> passing = [](OneShot<bool> gate) -> Task<bool> { co_return co_await gate; }(*generateGate);
        co_await std::move(passing);
    }
    // Checked after the gate, so a cancellation that arrives during the wait is still seen.
    if (cancellation && cancellation->isCancelled()) throw CancellationError();
    // Reports the limit as if it had been used up: five prepared tokens and a limit of 64 give 5,
    // 64, 0, 0 and the stop reason length.
    co_return RuntimeGenerationMetrics{static_cast<std::int64_t>(prepared->tokens.size()), maxTokens, 0, 0,
                                       RuntimeGenerationStopReason::length};
}

std::vector<StandInFlashExecutor::PrepareCall> StandInFlashExecutor::prepareCalls() const {
    const std::lock_guard lock(mutex_);
    return prepareCalls_;
}

nlohmann::json tinyLlamaConfiguration(std::int64_t vocabularySize) {
    // Width 64 over four heads gives 16 per head, and with two key/value heads each one serves two
    // query heads.
    return {{"model_type", "llama"},      {"vocab_size", vocabularySize}, {"hidden_size", 64},
            {"num_hidden_layers", 2},     {"num_attention_heads", 4},     {"num_key_value_heads", 2},
            {"intermediate_size", 128},   {"rms_norm_eps", 1e-5},         {"rope_theta", 10000},
            {"max_position_embeddings", 4096}, {"hidden_act", "silu"},   {"tie_word_embeddings", false}};
}

// Layers, key/value heads and head width match tinyLlamaConfiguration. Keys and values of one
// token come to 2 x 2 x (16 + 16) x 4 = 512 bytes, so a step of 256 tokens is 131072 bytes.
LocalRequestMemoryProfile testMemoryProfile() {
    LocalRequestMemoryProfile profile;
    profile.attentionLayerCount = 2;
    profile.keyValueHeadCount = 2;
    profile.keyHeadDimension = 16;
    profile.valueHeadDimension = 16;
    profile.bytesPerElementUpperBound = 4;
    profile.allocationStepTokens = 256;
    profile.evidenceID = "test";
    return profile;
}

RuntimeMediaReference MediaFixture::reference(KORVELMediaKind kind, std::string_view bytes,
                                              std::int64_t durationMilliseconds) const {
    static constexpr std::string_view names[] = {"picture.png", "voice.wav", "clip.mp4", "paper.pdf"};
    static constexpr std::string_view types[] = {"image/png", "audio/wav", "video/mp4", "application/pdf"};
    RuntimeMediaReference item;
    item.attachmentID = UUID::random();
    item.kind = kind;
    // The enumerator's value picks the name and type, so both arrays must follow the order of
    // KORVELMediaKind, and a new kind needs an entry in each.
    const auto index = static_cast<std::size_t>(kind);
    // The fresh ID serves as the folder, so two references of one kind never share a path.
    item.managedRelativePath = item.attachmentID.uuidString() + "/" + std::string(names[index]);
    item.mediaType = std::string(types[index]);
    item.byteCount = bytes.size();
    item.sha256 = SHA256::hex(bytes);
    // Metadata is filled by position and not read from the bytes: an image sets the first two
    // fields, audio the third to fifth, video the first three and the last. A PDF keeps the
    // defaults.
    switch (kind) {
    case KORVELMediaKind::image:
        item.metadata = {64, 48, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        break;
    case KORVELMediaKind::audio:
        item.metadata = {std::nullopt, std::nullopt, durationMilliseconds, 16000.0, 1, std::nullopt};
        break;
    case KORVELMediaKind::video:
        item.metadata = {64, 48, durationMilliseconds, std::nullopt, std::nullopt, 30.0};
        break;
    case KORVELMediaKind::pdf:
        break;
    }
    return item;
}

RuntimeMediaReference MediaFixture::add(KORVELMediaKind kind, std::string_view bytes, std::int64_t durationMilliseconds) const {
    RuntimeMediaReference item = reference(kind, bytes, durationMilliseconds);
    // Writes the same bytes that were measured and hashed, so size and SHA-256 agree until a test
    // changes the file.
    korvel::test::writeFile(fileOf(item), bytes);
    return item;
}

std::filesystem::path MediaFixture::fileOf(const RuntimeMediaReference& reference) const {
    // Uses the current sessionID, so changing it after add() makes this point into another
    // Session's store.
    return attachmentStore(sessionID) / reference.managedRelativePath;
}

}  // namespace korvel::runtime::test
