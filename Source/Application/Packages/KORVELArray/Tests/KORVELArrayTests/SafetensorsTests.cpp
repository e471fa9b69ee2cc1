/*
 * Writes safetensors files, reads them back and hands damaged ones to the reader, checking both
 * the arrays and the kind of error that comes out. Well-formed files mostly come from
 * save_safetensors, while broken and unusual ones are assembled as bytes with withPrefix and
 * written into a temporary folder. The header-cap and positioned-read tests go one level lower and
 * pass in their own read function, so they can count requests or fail at a chosen call. Each test
 * builds its own input and relies on no other.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <string>

#include <gtest/gtest.h>

#include "ArrayTestSupport.h"
#include "KORVELArray/Safetensors.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel::mx {
namespace {

using Kind = SafetensorsError::Kind;

// Lays a file out as an eight-byte little-endian header length, then the header, then the data.
// UINT64_MAX means "use the header's real size", so a case can pass another length to make the
// prefix lie. With "{}" the prefix is 02 and seven zero bytes; passing 100 gives 0x64 and seven
// zero bytes before the same two header bytes.
std::string withPrefix(const std::string& header, const std::string& data = "", std::uint64_t length = UINT64_MAX) {
    if (length == UINT64_MAX) length = header.size();
    std::string file;
    for (int i = 0; i < 8; ++i) file.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    return file + header + data;
}

// Opening is the whole check, because the constructor itself throws on a bad header. An empty
// optional means the file was accepted; an exception of another type is not caught here and fails
// the calling test.
std::optional<Kind> failureOf(const std::filesystem::path& path) {
    try {
        SafetensorsFile file(path);
        return std::nullopt;
    } catch (const SafetensorsError& error) {
        return error.kind();
    }
}

TEST(SafetensorsTest, AllDtypesRoundTripWithTheirShapes) {
    korvel::test::TemporaryFolder folder;
    const Dtype all[] = {bool_, uint8, int8, int16, uint16, int32, uint32, int64, uint64, float16, bfloat16, float32, float64};
    std::map<std::string, Array> arrays;
    // The values 0 to 5 are exact in each numeric dtype, but bool_ turns them into 0 and 1. Later
    // comparisons therefore use the converted array and not this source.
    const Array source = reshape(arange(0, 6, 1, int32), {2, 3});
    for (const Dtype dtype : all) arrays.emplace(std::string(dtypeName(dtype)), astype(source, dtype));
    arrays.emplace("scalar", Array(2.5f));
    // With no data bytes at all, dtype and shape can come back only from the header.
    arrays.emplace("empty", zeros({2, 0}, bfloat16));
    // Its elements read 0, 3, 1, 4, 2, 5 in shape {3, 2}, so writing them in the order of the
    // untransposed source would fail the comparison.
    arrays.emplace("transposed", transpose(reshape(arange(0, 6, 1, float32), {2, 3})));
    save_safetensors(folder / "model.safetensors", arrays, {{"format", "fixture"}});

    SafetensorsFile file(folder / "model.safetensors");
    EXPECT_EQ(file.tensors().size(), arrays.size());
    EXPECT_EQ(file.metadata().at("format"), "fixture");
    EXPECT_EQ(file.dataSectionStart() % 8, 0u);
    for (const auto& [name, expected] : arrays) {
        // Both ways of reading must agree: load makes its own copy, while map views the file's
        // buffer.
        for (const Array& loaded : {file.load(name), file.map(name)}) {
            EXPECT_EQ(loaded.dtype(), expected.dtype()) << name;
            EXPECT_EQ(loaded.shape(), expected.shape()) << name;
            EXPECT_EQ(loaded.toVector<double>(), expected.toVector<double>()) << name;
        }
    }
    const auto [everything, metadata] = load_safetensors(folder / "model.safetensors");
    EXPECT_EQ(everything.size(), arrays.size());
    EXPECT_EQ(everything.at("bfloat16").dtype(), bfloat16);
    EXPECT_THROW(file.load("absent"), ArrayError);
}

TEST(SafetensorsTest, MappedTensorsOfOneFileViewOneBufferThatOutlivesTheFile) {
    korvel::test::TemporaryFolder folder;
    save_safetensors(folder / "model.safetensors", {{"a", arange(0, 64, 1, float32)}, {"b", astype(arange(0, 8, 1, float32), bfloat16)}});
    // Declared outside the block so that they outlive the SafetensorsFile, which is destroyed at
    // its end.
    Array a;
    Array b;
    {
        SafetensorsFile file(folder / "model.safetensors");
        a = file.map("a");
        b = file.map("b");
        // Mapping a name twice yields the same tensor, while load yields a separate one even for
        // equal bytes.
        EXPECT_TRUE(isSameTensor(a, file.map("a")));
        EXPECT_FALSE(isSameTensor(a, file.load("a")));
    }
    EXPECT_TRUE(a.sharesBufferWith(b));
    EXPECT_FALSE(a.ownsBuffer());
    // Reading the elements after the file object is gone shows that the arrays themselves keep the
    // shared buffer alive.
    EXPECT_EQ(a.toVector<double>(), arange(0, 64, 1, float64).toVector<double>());
    EXPECT_EQ(b.toVector<double>(), arange(0, 8, 1, float64).toVector<double>());
}

TEST(SafetensorsTest, RefusesBrokenFilesWithoutCrashing) {
    korvel::test::TemporaryFolder folder;
    // Sixteen data bytes are the limit the offsets below are judged against: a range of [8,24]
    // ends eight bytes past it.
    const std::string data(16, '\0');
    struct Case { const char* name; std::string bytes; Kind expected; };
    // The tensor cases aim at one rule each, so the rest of the entry should stay valid when one
    // is edited. In "length mismatch" three F32 values need 12 bytes but the range holds 16. In
    // "overflowing shape" 2^32 times 2^32 is 2^64, which wraps to 0 in 64 bits and would then fit
    // the empty range [0,0]. In "overlap" the two tensors share bytes 4 to 7.
    const Case cases[] = {
        {"seven bytes", std::string(7, '\0'), Kind::truncated},
        {"zero length prefix", std::string(8, '\0'), Kind::invalid},
        {"prefix longer than file", withPrefix("{}", "", 100), Kind::invalid},
        {"prefix above the cap", withPrefix("{}", "", SafetensorsFile::maximumHeaderBytes + 1), Kind::invalid},
        {"not json", withPrefix("{nope", data), Kind::invalid},
        {"not an object", withPrefix("[1, 2]", data), Kind::invalid},
        {"offset past the end", withPrefix(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[8,24]}})", data), Kind::invalid},
        {"length mismatch", withPrefix(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,16]}})", data), Kind::invalid},
        {"end before start", withPrefix(R"({"a":{"dtype":"U8","shape":[0],"data_offsets":[8,4]}})", data), Kind::invalid},
        {"unknown dtype", withPrefix(R"({"a":{"dtype":"F8_E4M3","shape":[1],"data_offsets":[0,1]}})", data), Kind::invalid},
        {"lower-case dtype", withPrefix(R"({"a":{"dtype":"bf16","shape":[1],"data_offsets":[0,2]}})", data), Kind::invalid},
        {"fractional dimension", withPrefix(R"({"a":{"dtype":"U8","shape":[2.5],"data_offsets":[0,2]}})", data), Kind::invalid},
        {"negative dimension", withPrefix(R"({"a":{"dtype":"U8","shape":[-1],"data_offsets":[0,2]}})", data), Kind::invalid},
        {"string dimension", withPrefix(R"({"a":{"dtype":"U8","shape":["2"],"data_offsets":[0,2]}})", data), Kind::invalid},
        {"three offsets", withPrefix(R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2,4]}})", data), Kind::invalid},
        {"overflowing shape", withPrefix(R"({"a":{"dtype":"F64","shape":[4294967296,4294967296],"data_offsets":[0,0]}})", data), Kind::invalid},
        {"overlap", withPrefix(R"({"a":{"dtype":"U8","shape":[8],"data_offsets":[0,8]},"b":{"dtype":"U8","shape":[8],"data_offsets":[4,12]}})", data), Kind::invalid},
        {"tensor not an object", withPrefix(R"({"a":3})", data), Kind::invalid},
    };
    for (const auto& c : cases) {
        const auto path = folder / "broken.safetensors";
        korvel::test::writeFile(path, c.bytes);
        // Comparing optionals makes a wrongly accepted file show up as an empty value against the
        // expected kind.
        EXPECT_EQ(failureOf(path), std::optional<Kind>(c.expected)) << c.name;
    }
    // A file that cannot be opened has its own kind, apart from files whose content is bad.
    EXPECT_EQ(failureOf(folder / "missing.safetensors"), std::optional<Kind>(Kind::unreadable));
}

TEST(SafetensorsTest, AcceptsEdgeLayouts) {
    korvel::test::TemporaryFolder folder;
    const auto path = folder / "edge.safetensors";
    // Touching ranges, a zero-byte tensor inside another's range, metadata of any shape, end = D.
    const std::string header =
        R"({"__metadata__":{"n":"1","x":5},"a":{"dtype":"U8","shape":[8],"data_offsets":[0,8]},)"
        R"("b":{"dtype":"U8","shape":[2,4],"data_offsets":[8,16]},"z":{"dtype":"F32","shape":[2,0],"data_offsets":[4,4]}})";
    std::string data(16, '\0');
    // Each byte holds its own offset, so loaded values tell where they were read: "b" covers
    // [8,16) and must give 8 to 15.
    for (int i = 0; i < 16; ++i) data[static_cast<std::size_t>(i)] = static_cast<char>(i);
    korvel::test::writeFile(path, withPrefix(header, data));
    SafetensorsFile file(path);
    // Two metadata entries go in and one is kept: the number under "x" is dropped without the file
    // being refused.
    EXPECT_EQ(file.metadata().size(), 1u);
    // The range [4,4] lies inside that of "a" but covers no byte, so it does not count as an
    // overlap.
    EXPECT_EQ(file.tensors().at("z").shape, (Shape{2, 0}));
    EXPECT_EQ(file.load("b").toVector<int>(), (std::vector<int>{8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(file.load("z").size(), 0);
    // A header of only metadata gives no tensors.
    korvel::test::writeFile(path, withPrefix(R"({"__metadata__":{}})"));
    EXPECT_TRUE(SafetensorsFile(path).tensors().empty());
}

TEST(SafetensorsTest, LoadAsksBeforeAllocatingAndNoticesATruncatedFile) {
    korvel::test::TemporaryFolder folder;
    const auto path = folder / "weights.safetensors";
    save_safetensors(path, {{"w", ones({64}, float32)}, {"e", zeros({0}, float32)}});
    SafetensorsFile file(path);
    std::vector<std::uint64_t> asked;
    // Keeps each size that load announces, so the test can check the amounts and how often it was
    // asked.
    const BeforeAllocation record = [&](std::uint64_t bytes) { asked.push_back(bytes); };
    file.load("w", record, true);
    file.load("e", record);
    // 64 float32 values take 64 · 4 = 256 bytes.
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{256}));  // nothing asked for the empty tensor
    const std::size_t active = get_active_memory();
    // An exception from the callback passes through load unchanged. Active memory is compared
    // before and after, since a refusal has to come before the allocation.
    EXPECT_THROW(file.load("w", [](std::uint64_t) { throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_EQ(get_active_memory(), active);

    // The header was parsed when the file was opened, so the cut shows only when the data is read.
    // "e" holds no bytes, so the ten lost ones belong to "w", and 256 − 10 = 246 arrive.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 10);
    try {
        file.load("w");
        FAIL() << "a short read must fail";
    } catch (const SafetensorsError& error) {
        EXPECT_EQ(error.kind(), Kind::truncated);
        EXPECT_NE(error.description().find("246 arrived"), std::string::npos) << error.description();
    }
    // Mapping has to notice the shorter file as well, because it performs no read that could come
    // up short.
    EXPECT_THROW(file.map("w"), SafetensorsError);
}


// The length check reads the header only when its length is within the cap: a cap-sized header
// is asked for (and found short here), one byte more is refused before any read.
TEST(SafetensorsTest, HeaderLengthCapIsInclusive) {
    const std::uint64_t cap = SafetensorsFile::maximumHeaderBytes;
    for (const std::uint64_t length : {cap, cap + 1}) {
        std::vector<std::uint64_t> asked;
        // Stands in for a huge file: offset 0 yields the eight prefix bytes, and any other offset
        // yields nothing, which the reader must take as a short read.
        const SafetensorsReadAt readAt = [&](std::uint64_t offset, std::uint64_t count) -> std::string {
            asked.push_back(count);
            if (offset == 0) return withPrefix("", "", length);
            return "";
        };
        try {
            // The stated file size has room for both lengths, so cap + 1 can be refused only
            // because of the cap and not for passing the end of the file.
            readSafetensorsHeader("big.safetensors", 8 + cap + 1, readAt);
            FAIL() << length;
        } catch (const SafetensorsError& error) {
            EXPECT_EQ(error.kind(), length == cap ? Kind::truncated : Kind::invalid) << length;
        }
        EXPECT_EQ(asked, length == cap ? (std::vector<std::uint64_t>{8, cap}) : (std::vector<std::uint64_t>{8})) << length;
    }
}

TEST(SafetensorsTest, PositionedReadsRetryInterruptionsAndStopAtOtherErrors) {
    korvel::test::TemporaryFolder folder;
    const auto path = folder / "bytes";
    korvel::test::writeFile(path, "0123456789");
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    // Three bytes per call; the second call is interrupted, the fourth fails.
    int calls = 0;
    // Traced through: call 1 reads bytes 0 to 2, call 2 is interrupted and repeated, call 3 reads
    // bytes 3 to 5, and call 4 stops the loop. Six bytes and EIO are reported together, so what
    // was read before the error is not lost.
    const PositionedReadFunction flaky = [&](int fd, void* buffer, std::size_t count, off_t offset) -> ssize_t {
        ++calls;
        if (calls == 2) {
            errno = EINTR;
            return -1;
        }
        if (calls == 4) {
            errno = EIO;
            return -1;
        }
        return ::pread(fd, buffer, std::min<std::size_t>(count, 3), offset);
    };
    char buffer[10] = {};
    const PositionedReadResult result = readFileAt(descriptor, buffer, 10, 0, flaky);
    EXPECT_EQ(result.bytesRead, 6u);
    EXPECT_EQ(result.errorNumber, EIO);
    EXPECT_EQ(std::string(buffer, 6), "012345");

    // From offset 4 only six of the ten bytes exist. Reaching the end is no error, so errorNumber
    // stays 0 and the caller has to compare bytesRead with what it asked for.
    const PositionedReadResult pastEnd = readFileAt(descriptor, buffer, 10, 4);
    EXPECT_EQ(pastEnd.bytesRead, 6u);
    EXPECT_EQ(pastEnd.errorNumber, 0);
    ::close(descriptor);
}

}  // namespace
}  // namespace korvel::mx
