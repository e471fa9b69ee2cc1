// The executor front: pinning, the tokenizer file, and loading under the guard.

#include <gtest/gtest.h>

#include "BrightArcExecutorTestSupport.h"
#include "KORVELArray/Memory.h"
#include "KORVELArray/Ops.h"
#include "KORVELBrightArcFixtures/BrightArcTokenizer.h"
#include "KORVELBrightArcFixtures/BrightArcWeights.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc::test {
namespace {

using korvel::test::thrownError;
using Options = KORVELFlashNativeExecutor::Options;

template <class Operation>
std::optional<std::string> refusal(Operation&& operation) {
    const auto error = thrownError<KORVELFlashError>(operation);
    return error ? std::optional(error->code) : std::nullopt;
}

// The checkpoint is held by reference, so tests must not change its files. A test that edits files
// writes a checkpoint into its own scratch folder.
struct KORVELFlashNativeExecutorTests : ::testing::Test {
    TaskRunner runner;
    const ExecutorFixture& fixture = executorFixture();

    std::optional<std::string> makeRefusal(const std::filesystem::path& folder, const std::string& repository, const std::string& revision,
                                           Options options) {
        // Both the call and the await sit inside the lambda, so a refusal is caught whether it
        // comes from calling make or from running the task.
        return refusal([&] { runner.await(KORVELFlashNativeExecutor::make(folder, repository, revision, std::move(options))); });
    }
};

TEST_F(KORVELFlashNativeExecutorTests, AcceptsOnlyThePinnedCheckpoint) {
    const Options options = fixtureOptions(fixture);
    std::string shouted = fixture.pin.repository;
    // The cast matters because toupper is undefined for a negative char. The upper-case name must
    // be refused, so the repository is compared with regard to case.
    for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(makeRefusal(fixture.folder, shouted, fixture.pin.revision, options), "unsupported_checkpoint");
    // The right repository with another revision is refused too, as both have to match.
    EXPECT_EQ(makeRefusal(fixture.folder, fixture.pin.repository, std::string(40, 'a'), options), "unsupported_checkpoint");
    // The production pin refuses the fixture.
    Options production = options;
    production.pin = BrightArcPinnedModel::production();
    EXPECT_EQ(makeRefusal(fixture.folder, fixture.pin.repository, fixture.pin.revision, production), "unsupported_checkpoint");
    // With the production revision the name check passes, and the refusal moves on to the content
    // of config.json. Identity is therefore checked before the files are.
    EXPECT_EQ(makeRefusal(fixture.folder, fixture.pin.repository, production.pin.revision, production), "configuration_integrity");

    // One byte more in config.json: refused before the runtime reads anything else (the folder
    // holds nothing else, and no tokenizer).
    korvel::test::TemporaryFolder scratch;
    // A trailing space leaves the parsed JSON the same, so the refusal shows that the bytes are
    // checked and not the values.
    writeFileAtomically(scratch / "config.json", readWholeFile(fixture.folder / "config.json") + " ");
    EXPECT_EQ(makeRefusal(scratch.path(), fixture.pin.repository, fixture.pin.revision, options), "configuration_integrity");

    // A checkpoint of another context.
    fixtures::BrightArcExecutorCheckpointOptions shorterOptions;
    shorterOptions.contextTokens = 131072;
    const ExecutorFixture& shorter = executorFixture(shorterOptions);
    Options wrongContext = fixtureOptions(shorter);
    // The pin was written for this very checkpoint, so its integrity check passes. Raising the
    // required context to 262,144 over the 131,072 in the checkpoint leaves the context as the one
    // mismatch.
    wrongContext.pin.requiredContextTokens = 262144;
    EXPECT_EQ(makeRefusal(shorter.folder, shorter.pin.repository, shorter.pin.revision, wrongContext), "context_configuration");

    const auto executor = makeExecutor(runner, fixture, options);
    EXPECT_EQ(executor->contextLimit(), 262144);
    // Making an executor checks the checkpoint but loads no weights; that waits for load().
    EXPECT_FALSE(executor->native().isLoaded());
    EXPECT_EQ(executor->vocabulary(), nullptr);
}

TEST_F(KORVELFlashNativeExecutorTests, ChecksTheTokenizerFileUnderTheGuard) {
    korvel::test::TemporaryFolder scratch;
    // A complete checkpoint of its own, with a matching pin, so that tokenizer.json can be
    // rewritten without touching the shared fixture.
    const ExecutorFixture copy{scratch.path(), fixtures::writeBrightArcExecutorCheckpoint(scratch.path())};
    const nlohmann::json original = fixtures::brightArcTokenizerJSON();
    using Edit = std::function<void(nlohmann::json&)>;
    const std::vector<std::pair<std::string, Edit>> refused{
        {"Metaspace decoder", [](nlohmann::json& t) { t["decoder"]["type"] = "Metaspace"; }},
        {"WordPiece model", [](nlohmann::json& t) { t["model"]["type"] = "WordPiece"; }},
        {"empty vocabulary", [](nlohmann::json& t) { t["model"]["vocab"] = nlohmann::json::object(); }},
        {"not an object", [](nlohmann::json& t) { t = nlohmann::json::array(); }},
    };
    for (const auto& [name, edit] : refused) {
        SCOPED_TRACE(name);
        // Each case starts from the original again, so one edit does not carry over into the next.
        nlohmann::json edited = original;
        edit(edited);
        fixtures::writeText(scratch / "tokenizer.json", edited.dump());
        // The pin stays the same while the file changes, so these refusals come from reading the
        // tokenizer and not from an integrity check.
        EXPECT_EQ(makeRefusal(copy.folder, copy.pin.repository, copy.pin.revision, fixtureOptions(copy)), "tokenizer_configuration");
    }

    {
        GuardLog log;
        fixtures::writeText(scratch / "tokenizer.json", "{\"model\": ");
        Options options = fixtureOptions(copy);
        options.guard = log.guard();
        EXPECT_TRUE(thrownError<JSONReaderError>([&] {
            runner.await(KORVELFlashNativeExecutor::make(copy.folder, copy.pin.repository, copy.pin.revision, options));
        }));
        // The broken text is 10 bytes long and the guard is asked for 32 times that, 320 bytes.
        // The request is recorded although parsing fails, so it is made before the parse. The
        // failure keeps its own error type instead of becoming a tokenizer_configuration refusal.
        EXPECT_EQ(log.requests(), (std::vector<std::uint64_t>{32 * 10}));
    }

    // Without added tokens the longest key sets the bound (three characters of two UTF-8 bytes
    // each, "ĠĠĠ"); with them, the longest added token ("<|vision_start|>", 16 bytes).
    std::size_t longestKey = 0;
    // size() counts UTF-8 bytes and not characters, which is what the bound is built on.
    for (const auto& entry : original["model"]["vocab"].items()) longestKey = std::max(longestKey, entry.key().size());
    ASSERT_EQ(longestKey, 6u);
    nlohmann::json bare = original;
    bare.erase("added_tokens");
    fixtures::writeText(scratch / "tokenizer.json", bare.dump());
    // Three times the longest key: 3 × 6 = 18 bytes.
    EXPECT_EQ(makeExecutor(runner, copy, fixtureOptions(copy))->maximumDecodedTokenBytes(), 18);
    GuardLog log;
    fixtures::writeText(scratch / "tokenizer.json", original.dump());
    Options options = fixtureOptions(copy);
    options.guard = log.guard();
    // The added token is longer than any key, so the bound becomes 3 × 16 = 48 bytes.
    EXPECT_EQ(makeExecutor(runner, copy, options)->maximumDecodedTokenBytes(), 48);
    // Making the executor asks the guard once, for the tokenizer. No room for weights is requested
    // yet.
    EXPECT_EQ(log.requests(), (std::vector<std::uint64_t>{32 * original.dump().size()}));
}

TEST_F(KORVELFlashNativeExecutorTests, LoadsUnderTheGuardAndStopsBetweenLayers) {
    // A stop requested while the second layer loads: nothing stays resident.
    {
        GuardLog log;
        std::stop_source stop;
        int zeros = 0;
        // Requests for 0 bytes serve as markers here, and the second one triggers the stop.
        // Stopping from inside a guard request puts it at a fixed point of the load, without
        // threads or timing.
        log.onRequest = [&](std::uint64_t bytes) {
            if (bytes == 0 && ++zeros == 2) stop.request_stop();
        };
        Options options = fixtureOptions(fixture);
        options.guard = log.guard();
        const auto executor = makeExecutor(runner, fixture, options);
        EXPECT_TRUE(thrownError<CancellationError>([&] { runner.await(executor->load(), stop.get_token()); }));
        EXPECT_FALSE(executor->native().isLoaded());
        // The layer loaded before the stop must be dropped as well, or a cancelled load would keep
        // its memory.
        EXPECT_EQ(executor->native().layerCount(), 0u);
    }
    {
        Options options = fixtureOptions(fixture);
        // Changed in the local options, and far too small for the weights. Making the executor
        // still succeeds; load() is what refuses.
        options.pin.residentEnvelopeBytes = 1024;
        const auto executor = makeExecutor(runner, fixture, options);
        EXPECT_EQ(refusal([&] { runner.await(executor->load()); }), "resident_envelope");
    }

    // Pending work is finished and cached buffers are dropped first, so that leftovers of the
    // blocks above do not count in the baseline.
    mx::synchronize();
    mx::clear_cache();
    const std::uint64_t before = mx::get_active_memory();
    {
        GuardLog log;
        Options options = fixtureOptions(fixture);
        options.guard = log.guard();
        const auto executor = makeExecutor(runner, fixture, options);
        runner.await(executor->load());
        EXPECT_TRUE(executor->native().isLoaded());
        EXPECT_EQ(executor->native().cacheBytes(), 0u);
        const auto asked = log.requests();
        ASSERT_FALSE(asked.empty());
        // The load ends with a request for 0 bytes, after the ones that announce sizes.
        EXPECT_EQ(asked.back(), 0u);
        std::uint64_t announced = 0;
        for (const std::uint64_t bytes : asked) announced += bytes;
        // The sum may be larger than what stays resident, but a smaller one would mean that
        // weights were loaded without asking.
        EXPECT_GE(announced, executor->native().residentWeightBytes());
        // MLX arrays are lazy, so a load that merely described the weights would hardly raise
        // active memory. Half the resident size is a loose lower bound that still tells the two
        // apart.
        EXPECT_GT(mx::get_active_memory(), before + executor->native().residentWeightBytes() / 2);
    }
    mx::synchronize();
    mx::clear_cache();
    const std::uint64_t after = mx::get_active_memory();
    // The executor was destroyed at the end of the block, so its weights must be gone. Growth of
    // up to 1 MiB is tolerated.
    EXPECT_LE(after, before + 1048576);
}

}  // namespace
}  // namespace korvel::brightarc::test
