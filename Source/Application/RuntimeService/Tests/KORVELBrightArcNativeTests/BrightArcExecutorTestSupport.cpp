/*
 * Writes small executor checkpoints on demand and builds executors over them for the tests. A
 * checkpoint is written at its first request and then shared by the whole process, as is the
 * tokenizer loaded from the default one. The usual path is executorFixture, then fixtureOptions,
 * then makeExecutor, which blocks the calling thread until the executor is ready.
 */
#include "BrightArcExecutorTestSupport.h"

#include <map>
#include <tuple>

#include "KORVELModels/TokenizerFolderLoader.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel::brightarc::test {

namespace {

struct SharedTokenizerLoader final : models::TokenizerLoader {
    std::shared_ptr<const models::Tokenizer> tokenizer;
    std::shared_ptr<const models::Tokenizer> load(const std::filesystem::path&) const override { return tokenizer; }
};

}  // namespace

// The lock is held while the checkpoint is written, so two threads asking for the same options
// cannot both write it. The returned reference stays valid because a std::map does not move its
// entries on insertion and none is erased.
const ExecutorFixture& executorFixture(const fixtures::BrightArcExecutorCheckpointOptions& options) {
    static std::mutex mutex;
    static std::map<std::tuple<std::int64_t, bool, std::uint32_t>, ExecutorFixture> written;
    static korvel::test::TemporaryFolder root;
    const std::lock_guard lock(mutex);
    // An option that changes the written files has to be part of this key, or two different
    // checkpoints would share one folder.
    const auto key = std::make_tuple(options.contextTokens, options.zeroHead, options.seed);
    if (const auto found = written.find(key); found != written.end()) return found->second;
    // The count of entries serves as a fresh number, 0 for the first folder, since entries are
    // only added.
    const std::filesystem::path folder = root / ("checkpoint-" + std::to_string(written.size()));
    BrightArcPinnedModel pin = fixtures::writeBrightArcExecutorCheckpoint(folder, options);
    return written.emplace(key, ExecutorFixture{folder, std::move(pin)}).first->second;
}

std::shared_ptr<const models::TokenizerLoader> fixtureTokenizerLoader() {
    static const std::shared_ptr<const models::TokenizerLoader> loader = [] {
        auto shared = std::make_shared<SharedTokenizerLoader>();
        shared->tokenizer = models::TokenizerFolderLoader().load(executorFixture().folder);
        return shared;
    }();
    return loader;
}

// The returned guard keeps a pointer to this log, so the log must outlive the executor that uses
// it.
KORVELFlashNativeExecutor::Guard GuardLog::guard() {
    return [this](std::uint64_t bytes, const std::stop_token&) {
        {
            const std::lock_guard lock(mutex);
            asked.push_back(bytes);
        }
        // The lock is released by now, so the callback may call requests() without deadlock. If it
        // throws, the refused request has already been recorded.
        if (onRequest) onRequest(bytes);
    };
}

std::vector<std::uint64_t> GuardLog::requests() const {
    const std::lock_guard lock(mutex);
    return asked;
}

KORVELFlashNativeExecutor::Options fixtureOptions(const ExecutorFixture& fixture) {
    KORVELFlashNativeExecutor::Options options;
    options.pin = fixture.pin;
    options.tokenizerLoader = fixtureTokenizerLoader();
    // This guard accepts any request; a test that wants to record or refuse them replaces it with
    // one from GuardLog.
    options.guard = [](std::uint64_t, const std::stop_token&) {};
    return options;
}

std::shared_ptr<KORVELFlashNativeExecutor> makeExecutor(TaskRunner& runner, const ExecutorFixture& fixture,
                                                        KORVELFlashNativeExecutor::Options options) {
    return runner.await(KORVELFlashNativeExecutor::make(fixture.folder, fixture.pin.repository, fixture.pin.revision, std::move(options)));
}

}  // namespace korvel::brightarc::test
