#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELModels/ModelContainer.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Async/Task.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/Logger.h"
#include "KORVELRuntimeEngine/MLXRuntimeEngine.h"
#include "KORVELRuntimeEngine/MediaReferenceResolution.h"

namespace korvel::runtime::test {

// Runs engine tasks on a small pool and blocks the test thread until each one ends.
class EngineHarness {
public:
    explicit EngineHarness(const RuntimeModelRegistry* registry = nullptr) : engine(pool, registry) {}
    EngineHarness(MLXRuntimeEngine::ModelMap approvedModels, MLXModelLoaders loaders)
        : engine(pool, std::move(approvedModels), std::move(loaders)) {}
    explicit EngineHarness(ChatSessionFactory chatSessions) : engine(pool, nullptr, {}, std::move(chatSessions)) {}

    template <class T>
    T await(Task<T> task) {
        if constexpr (std::is_void_v<T>) {
            start(pool, std::move(task)).wait();
        } else {
            return start(pool, std::move(task)).wait();
        }
    }

    // The error of type E a task throws, or nothing when it succeeds.
    template <class E, class T>
    std::optional<E> awaitError(Task<T> task) {
        try {
            await(std::move(task));
        } catch (const E& error) {
            return error;
        }
        return std::nullopt;
    }

    ThreadPool pool{2};
    MLXRuntimeEngine engine;
};

// Runs the engine on a test executor: every step runs on the test thread when `runUntilIdle` is
// called, so interleavings of engine calls are exact.
class SteppedEngine {
public:
    SteppedEngine(MLXRuntimeEngine::ModelMap approvedModels, MLXModelLoaders loaders)
        : engine(executor, std::move(approvedModels), std::move(loaders)) {}

    // Starts a task without running it; `executor.runUntilIdle()` moves it on.
    template <class T>
    OneShot<TaskOutcome<T>> begin(Task<T> task) {
        return start(executor, std::move(task));
    }
    // Runs a task and everything it starts until nothing is left, then returns its outcome.
    template <class T>
    T run(Task<T> task) {
        auto outcome = begin(std::move(task));
        executor.runUntilIdle();
        EXPECT_TRUE(outcome.isDecided());
        if constexpr (std::is_void_v<T>) {
            outcome.wait();
        } else {
            return outcome.wait();
        }
    }

    TestExecutor executor;
    MLXRuntimeEngine engine;
};

// Captures the lines of the "MLXAllocator" channel while it lives.
class AllocatorLog {
public:
    AllocatorLog();
    ~AllocatorLog();
    AllocatorLog(const AllocatorLog&) = delete;
    AllocatorLog& operator=(const AllocatorLog&) = delete;

    std::vector<std::string> lines() const;
    // The reason of each cache-reclaim line, in order.
    std::vector<std::string> reclaimReasons() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A warm model record at `revision`, idle, used at `lastUsedOrdinal`.
WarmModel warmModel(std::string revision, std::uint64_t lastUsedOrdinal = 0);

// The same record generating `requestID`.
WarmModel generating(WarmModel model, UUID requestID);

// A container made in memory: the stand-in model with placeholder weights, a tokenizer that knows
// nothing and a processor that refuses to run. For tests that only hand containers around.
std::shared_ptr<models::ModelContainer> inMemoryContainer();

// A chat template reduced to what the engine asks of one: each message it keeps becomes the bytes
// of its role and content, one token each, and it keeps the system role or drops it. `fixed`
// replaces the tokens (and gives sequence lengths) when set. Records every input it was given.
class ScriptedProcessor final : public models::UserInputProcessor {
public:
    struct Seen {
        std::vector<std::pair<std::string, std::string>> messages;  // role, content
        std::vector<std::string> images, videos, audio;              // file paths
        std::optional<JSON> context;
        models::UserInput::Processing processing;
    };
    struct Fixed {
        std::int64_t tokenCount = 0;
        std::optional<std::vector<std::int64_t>> sequenceLengths;
    };

    explicit ScriptedProcessor(bool keepsSystemRole = true) : keepsSystemRole_(keepsSystemRole) {}

    Task<models::LMInput> prepare(models::UserInput input) const override;
    std::vector<Seen> seen() const;

    std::optional<Fixed> fixed;

private:
    bool keepsSystemRole_;
    mutable std::mutex mutex_;
    mutable std::vector<Seen> seen_;
};

// The container of `inMemoryContainer` with `processor` in place and a tokenizer whose tokens are
// bytes; its chat template renders each message as the bytes of its role and content.
std::shared_ptr<models::ModelContainer> scriptedContainer(std::shared_ptr<const models::UserInputProcessor> processor);

// A chat-session factory whose sessions stream what the test scripts: the scripted elements at
// once when a stream starts, then the end (or `failure`) unless the script holds the stream open
// for `yield` and `finish`. Records the settings of every session and what every stream was
// asked, and whether the engine abandoned a stream.
class ScriptedChatSessions {
public:
    struct Started {
        std::string prompt;
        models::Chat::Role role = models::Chat::Role::user;
        std::vector<std::string> images, videos, audio;
    };
    // Shared by the factory, its sessions and the test.
    struct State;

    ScriptedChatSessions();
    ChatSessionFactory factory() const;

    void script(std::vector<models::Generation> elements, bool holdOpen = false, std::exception_ptr failure = nullptr);
    // Into the stream held open.
    void yield(models::Generation element);
    void finish();

    std::vector<ChatSessionSettings> made() const;
    std::vector<Started> started() const;
    bool abandoned() const;
    int synchronizations() const;
    int clears() const;
    // Decided when the first stream started.
    OneShot<bool> streamStarted() const;

private:
    std::shared_ptr<State> state_;
};

// A BrightArc executor that loads nothing: `prepare` records its arguments and gives
// `preparedTokenCount` tokens.
class StandInFlashExecutor : public brightarc::KORVELFlashExecutor {
public:
    struct PrepareCall {
        std::string prompt;
        std::vector<brightarc::KORVELFlashMedia> media;
        std::optional<RuntimeBrightArcRequest> configuration;
        std::optional<bool> thinking;
        std::optional<std::string> instructions;
        bool cancellation = false;
        bool progress = false;
    };

    std::int64_t contextLimit() const override { return 262144; }
    Task<void> load() override { co_return; }
    Task<std::shared_ptr<const Prepared>> prepare(std::string prompt, std::vector<brightarc::KORVELFlashMedia> media,
                                                  std::optional<RuntimeBrightArcRequest> configuration, std::optional<bool> thinking,
                                                  std::optional<std::string> instructions,
                                                  std::shared_ptr<brightarc::KORVELFlashCancellation> cancellation,
                                                  ProgressCallback onProgress) override;
    Task<RuntimeGenerationMetrics> generate(std::shared_ptr<const Prepared> prepared, UUID requestID, std::int64_t maxTokens,
                                            std::shared_ptr<brightarc::KORVELFlashCancellation> cancellation,
                                            std::optional<KORVELReasoningOutputContract> reasoningContract,
                                            std::int64_t prefillChunkSize, BeforeNextToken beforeNextToken,
                                            ProgressCallback onProgress, ChunkCallback onChunk) override;
    std::vector<PrepareCall> prepareCalls() const;

    std::size_t preparedTokenCount = 5;
    // `generate` tells `generateStarted`, waits for `generateGate` when set, then fails with a
    // CancellationError when its flag is set or answers with the prepared count.
    OneShot<bool> generateStarted;
    std::optional<OneShot<bool>> generateGate;
    std::shared_ptr<brightarc::KORVELFlashCancellation> seenCancellation;
    std::int64_t seenPrefillChunkSize = 0;

private:
    mutable std::mutex mutex_;
    std::vector<PrepareCall> prepareCalls_;
};

// config.json of a tiny Llama network (width 64, two layers of four query and two key/value heads)
// over `vocabularySize` tokens, untied.
nlohmann::json tinyLlamaConfiguration(std::int64_t vocabularySize);

// A request-memory profile for warm models in tests.
LocalRequestMemoryProfile testMemoryProfile();

// Media files in one Session's attachment store (below this process's storage root) and the
// references that name them.
class MediaFixture {
public:
    UUID sessionID = UUID::random();

    // A reference of `kind` with valid metadata for a file of `bytes` under a fresh attachment
    // ID; `durationMilliseconds` only for audio and video. The file is not written.
    RuntimeMediaReference reference(KORVELMediaKind kind, std::string_view bytes = "media bytes",
                                     std::int64_t durationMilliseconds = 1000) const;
    // The same, with the file written into the store.
    RuntimeMediaReference add(KORVELMediaKind kind, std::string_view bytes = "media bytes",
                              std::int64_t durationMilliseconds = 1000) const;
    // Where a reference's file lives.
    std::filesystem::path fileOf(const RuntimeMediaReference& reference) const;
};

inline constexpr std::uint64_t GiB = 1073741824ULL;
inline constexpr std::uint64_t MiB = 1048576ULL;

}  // namespace korvel::runtime::test

// Skips the calling test in a developer build without the tokenizer fixtures.
#define KORVEL_REQUIRE_ENGINE_FIXTURES()                                                            \
    do {                                                                                           \
        if (!::korvel::models::fixtures::fixturesConfigured()) GTEST_SKIP() << "no fixtures folder"; \
    } while (false)
