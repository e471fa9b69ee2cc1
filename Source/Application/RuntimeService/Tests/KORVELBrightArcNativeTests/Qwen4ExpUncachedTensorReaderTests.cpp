/*
 * Checks a reader that opens one safetensors shard, parses its header on construction and then
 * reads tensors by name through a replaceable pread-like function. The tests write a shard into a
 * temporary folder, open it, and compare values, error texts and the calls seen by two hooks: one
 * does the read, the other is told a byte count before memory is taken. These hooks produce short
 * reads, errno values and refusals on demand. A failed call leaves the reader object alive, so a
 * test may go on using it.
 */
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

#include <gtest/gtest.h>

#include "BrightArcTestSupport.h"
#include "KORVELArray/Memory.h"
#include "KORVELArray/Safetensors.h"
#include "KORVELBrightArcNative/Qwen4ExpUncachedTensorReader.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::TemporaryFolder;
using korvel::test::thrownError;
using mx::Array;
using mx::Dtype;
using mx::Shape;

// Linux only, since it lists /proc/self/fd. The iterator holds a descriptor of its own while it
// walks; every call counts it, so comparing two results stays exact.
std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// "w": 16 bytes of float32, "empty": [2, 0] bfloat16.
std::filesystem::path smallShard(const TemporaryFolder& folder) {
    // The name is fixed, so a second call in the same folder replaces the earlier shard. The
    // shortened-file test uses this to get a full-length file back.
    const auto path = folder / "model-00001-of-00002.safetensors";
    mx::save_safetensors(path, {{"w", Array({1.0f, 2.0f, 3.0f, 4.0f}, Shape{2, 2})}, {"empty", mx::zeros({2, 0}, Dtype::bfloat16)}});
    return path;
}

TEST(Qwen4ExpUncachedTensorReaderTests, EveryDtypeRoundTrips) {
    TemporaryFolder folder;
    std::mt19937 generator(1);
    std::map<std::string, Array> arrays;
    // Keyed by dtype name, so a failing comparison prints the type. The 13 types give the 13
    // header entries expected below.
    for (const Dtype dtype : {Dtype::uint8, Dtype::int8, Dtype::int16, Dtype::uint16, Dtype::int32, Dtype::uint32, Dtype::int64, Dtype::uint64,
                              Dtype::float16, Dtype::bfloat16, Dtype::float32, Dtype::float64, Dtype::bool_}) {
        arrays.emplace(std::string(mx::dtypeName(dtype)), mx::astype(test::randomArray({3, 5}, generator, 100.0f), dtype));
    }
    const auto path = folder / "all.safetensors";
    mx::save_safetensors(path, arrays);
    const Qwen4ExpUncachedTensorReader reader(path);
    EXPECT_EQ(reader.header().tensors.size(), 13u);
    for (const auto& [name, expected] : arrays) {
        const Array read = reader.array(name);
        EXPECT_EQ(read.dtype(), expected.dtype()) << name;
        EXPECT_EQ(read.shape(), expected.shape()) << name;
        EXPECT_TRUE(mx::array_equal(read, expected)) << name;
    }
}

TEST(Qwen4ExpUncachedTensorReaderTests, AsksTwiceTheBytesBeforeAllocating) {
    TemporaryFolder folder;
    const auto path = smallShard(folder);
    int reads = 0;
    // Counts reads and passes them on unchanged. The count is still 0 after construction, so the
    // header does not come through this hook.
    const Qwen4ExpUncachedTensorReader reader(path, [&](int fd, void* buffer, std::size_t count, off_t offset) {
        ++reads;
        return ::pread(fd, buffer, count, offset);
    });
    std::vector<std::uint64_t> asked;
    const BeforeAllocation record = [&](std::uint64_t bytes) { asked.push_back(bytes); };

    // 2 × 0 elements make 0 bytes: shape and dtype come from the header, and neither hook is
    // called.
    const Array empty = reader.array("empty", record);
    EXPECT_EQ(empty.shape(), (Shape{2, 0}));
    EXPECT_EQ(empty.dtype(), Dtype::bfloat16);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(reads, 0);

    // Taken before the refused call, so an array allocated ahead of the question would show as a
    // higher figure afterwards.
    const std::size_t active = mx::get_active_memory();
    const auto refused = thrownError<std::runtime_error>([&] {
        reader.array("w", [](std::uint64_t bytes) {
            // The 16 bytes of w are asked for as 2 × 16 = 32. Another amount would not throw, and
            // the ASSERT below would fail.
            if (bytes == 32) throw std::runtime_error("refused 32");
        });
    });
    ASSERT_TRUE(refused);
    EXPECT_STREQ(refused->what(), "refused 32");
    EXPECT_EQ(mx::get_active_memory(), active);
    EXPECT_EQ(reads, 0);

    EXPECT_EQ(reader.array("w", record).toVector<float>(), (std::vector<float>{1, 2, 3, 4}));
    // One entry, because the empty tensor asked for nothing and the refused call used a different
    // hook.
    EXPECT_EQ(asked, std::vector<std::uint64_t>{32});
}

TEST(Qwen4ExpUncachedTensorReaderTests, UnknownNamesFailAndTheReaderStaysUsable) {
    TemporaryFolder folder;
    const Qwen4ExpUncachedTensorReader reader(smallShard(folder));
    const auto error = thrownError<Qwen4ExpUncachedTensorReaderError>([&] { reader.array("model.w"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Tenseur absent du shard : model.w.");
    EXPECT_EQ(reader.array("w").toVector<float>(), (std::vector<float>{1, 2, 3, 4}));
}

TEST(Qwen4ExpUncachedTensorReaderTests, ReportsWhatArrivedFromAShortenedOrFailingFile) {
    TemporaryFolder folder;
    const auto path = smallShard(folder);
    // Opened while the file is whole, so the header still promises 16 bytes for w once the data
    // has been cut.
    const Qwen4ExpUncachedTensorReader reader(path);
    // Cut the file after opening so that only 8 of the 16 data bytes remain.
    std::filesystem::resize_file(path, reader.header().absoluteRange("w")->first + 8);
    const auto error = thrownError<Qwen4ExpUncachedTensorReaderError>([&] { reader.array("w"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Lecture tronquée sur " + path.string() + " : attendu 16 octets, lu 8.");

    // A read error other than an interruption ends the read with the bytes so far.
    const auto intact = smallShard(folder);
    int calls = 0;
    const Qwen4ExpUncachedTensorReader failing(intact, [&](int fd, void* buffer, std::size_t, off_t offset) -> ssize_t {
        // The first call delivers 4 bytes and the second fails, so the reader has to carry on
        // after a short read before it can report 4 of 16.
        if (++calls == 2) {
            errno = EIO;
            return -1;
        }
        return ::pread(fd, buffer, 4, offset);
    });
    const auto failed = thrownError<Qwen4ExpUncachedTensorReaderError>([&] { failing.array("w"); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->description(), "Lecture tronquée sur " + intact.string() + " : attendu 16 octets, lu 4.");
}

TEST(Qwen4ExpUncachedTensorReaderTests, AnInterruptedReadIsRepeated) {
    TemporaryFolder folder;
    bool interrupted = false;
    const Qwen4ExpUncachedTensorReader reader(smallShard(folder), [&](int fd, void* buffer, std::size_t count, off_t offset) -> ssize_t {
        if (!interrupted) {
            // Fails once with EINTR, which a read can return when a signal arrives before any
            // data. The next call has to ask for the same bytes again.
            interrupted = true;
            errno = EINTR;
            return -1;
        }
        return ::pread(fd, buffer, count, offset);
    });
    EXPECT_EQ(reader.array("w").toVector<float>(), (std::vector<float>{1, 2, 3, 4}));
    // Keeps the test from passing if the hook never ran.
    EXPECT_TRUE(interrupted);
}

TEST(Qwen4ExpUncachedTensorReaderTests, OpeningFailuresLeaveNoDescriptorOpen) {
    TemporaryFolder folder;
    const auto missing = folder / "absent" / "model.safetensors";
    // The parent folder is missing too, so opening fails with ENOENT, which is 2 on Linux, and the
    // message carries that number.
    const auto cannotOpen = thrownError<Qwen4ExpUncachedTensorReaderError>([&] { Qwen4ExpUncachedTensorReader reader(missing); });
    ASSERT_TRUE(cannotOpen);
    EXPECT_EQ(cannotOpen->description(), "Impossible d'ouvrir " + missing.string() + " sans cache (errno 2).");

    const auto broken = folder / "broken.safetensors";
    // A safetensors file begins with an 8-byte header length. Eight zero bytes give length 0 and
    // leave no JSON to parse, so the file opens but its header is refused.
    korvel::test::writeFile(broken, std::string(8, '\0'));
    const std::size_t before = openDescriptorCount();
    const auto header = thrownError<Qwen4ExpSafetensorsHeaderError>([&] { Qwen4ExpUncachedTensorReader reader(broken); });
    ASSERT_TRUE(header);
    EXPECT_EQ(*header, Qwen4ExpSafetensorsHeaderError(Qwen4ExpSafetensorsHeaderError::Case::invalidJSON, broken));
    // A class's own destructor does not run when its constructor throws, so the descriptor opened
    // for the broken file must be released some other way, such as by a member that owns it.
    EXPECT_EQ(openDescriptorCount(), before);
}

}  // namespace
}  // namespace korvel::brightarc
