// A FIFO standing in for a checkpoint file is refused at once by every reader that opens one.

#include <chrono>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "BrightArcExecutorTestSupport.h"
#include "KORVELBrightArcFixtures/BrightArcTokenizer.h"
#include "KORVELBrightArcFixtures/BrightArcWeights.h"
#include "KORVELBrightArcNative/Qwen4ExpSafetensorsHeader.h"
#include "KORVELBrightArcNative/Qwen4ExpUncachedTensorReader.h"
#include "KORVELModels/TokenizerFolderLoader.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc::test {
namespace {

using namespace std::chrono_literals;
using korvel::test::thrownError;

// A blocking open of a FIFO for reading waits until some process opens it for writing. Nothing
// writes here, so a reader that opened the path like a regular file would hang instead of
// throwing.
TEST(BrightArcCheckpointFIFO, AFIFOShardIsRefusedAtOnceWithCannotOpen) {
    korvel::test::TemporaryFolder folder;
    const auto shard = folder / "model-00001-of-00002.safetensors";
    ASSERT_EQ(::mkfifo(shard.c_str(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    const auto error = thrownError<Qwen4ExpUncachedTensorReaderError>([&] { Qwen4ExpUncachedTensorReader reader(shard); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Qwen4ExpUncachedTensorReaderError::Case::cannotOpen);
    // Errno 22 is EINVAL, so the message reports the path as an invalid kind of file, not as
    // missing or forbidden.
    EXPECT_EQ(error->description(), "Impossible d'ouvrir " + shard.string() + " sans cache (errno 22).");
    EXPECT_TRUE(thrownError<FileError>([&] { Qwen4ExpSafetensorsHeader::read(shard); }));
    // The limit covers both readers together, since the clock starts before the first of them.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(BrightArcCheckpointFIFO, AFIFOTokenizerFailsTheExecutorAtOnceAndLeavesTheGenerationThreadsFree) {
    TaskRunner runner;
    korvel::test::TemporaryFolder scratch;
    const ExecutorFixture copy{scratch.path(), fixtures::writeBrightArcExecutorCheckpoint(scratch.path())};
    // The regular file has to go first, because mkfifo fails when the path already exists.
    std::filesystem::remove(scratch / "tokenizer.json");
    ASSERT_EQ(::mkfifo((scratch / "tokenizer.json").c_str(), 0600), 0);
    for (const bool folderLoader : {true, false}) {
        SCOPED_TRACE(folderLoader ? "the folder's tokenizer loader" : "the executor's own read");
        // These options carry the shared loader, which ignores the folder it is given. With it in
        // place, the FIFO can only be met by the executor's own read; the first round swaps in a
        // loader that does read the folder.
        KORVELFlashNativeExecutor::Options options = fixtureOptions(copy);
        if (folderLoader) options.tokenizerLoader = std::make_shared<models::TokenizerFolderLoader>();
        std::optional<std::string> failure;
        try {
            runner.await(KORVELFlashNativeExecutor::make(copy.folder, copy.pin.repository, copy.pin.revision, options));
        } catch (const std::exception& error) {
            failure = error.what();
        }
        ASSERT_TRUE(failure) << "the executor was made over a FIFO";
        EXPECT_NE(failure->find("tokenizer.json"), std::string::npos) << *failure;
    }
    // The FIFO is removed before writing so that the JSON lands in a regular file. The same runner
    // is used again, so a thread still stuck on the FIFO could keep this last executor from being
    // made.
    std::filesystem::remove(scratch / "tokenizer.json");
    fixtures::writeText(scratch / "tokenizer.json", fixtures::brightArcTokenizerJSON().dump());
    EXPECT_TRUE(makeExecutor(runner, copy, fixtureOptions(copy))) << "nothing is left blocked on the generation threads";
}

}  // namespace
}  // namespace korvel::brightarc::test
