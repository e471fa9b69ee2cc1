/*
 * Builds small shard files byte by byte and checks how their headers are parsed or refused.
 * shardBytes, tensor and object assemble the file contents. The two read helpers run the
 * descriptor form and the path form and turn each result into an Outcome, so that both can be
 * compared on the same file. Further tests cover absolute byte ranges, the exact error texts, file
 * system errors and the table of dtype names.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "KORVELBrightArcNative/Qwen4ExpSafetensorsHeader.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::TemporaryFolder;
using korvel::test::thrownError;
using Case = Qwen4ExpSafetensorsHeaderError::Case;

// The 8-byte little-endian length (of the header unless given), the header, then `dataBytes` zeros.
std::string shardBytes(const std::string& header, std::size_t dataBytes, std::optional<std::uint64_t> length = std::nullopt) {
    // A given length replaces the true one, which lets a row claim more header bytes than the file
    // holds.
    const std::uint64_t prefix = length.value_or(header.size());
    std::string bytes;
    // Byte i carries bits 8i to 8i + 7, lowest first: a length of 300 is written as 0x2C, 0x01 and
    // six zero bytes.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((prefix >> (8 * i)) & 0xFF));
    return bytes + header + std::string(dataBytes, '\0');
}

// Shape and offsets are pasted in as raw JSON, which lets a row hold a fraction, a boolean or a
// third offset. The strings are not escaped, so names must not contain quotes.
std::string tensor(const char* name, const char* dtype, const char* shape, const char* offsets) {
    return std::string("\"") + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":" + shape + ",\"data_offsets\":" + offsets + "}";
}

std::string object(const std::string& members) { return "{" + members + "}"; }

// Both read forms must agree: the header or the error.
struct Outcome {
    // A read fills one of the two fields: the header when it returns, the error when it throws a
    // header error.
    std::optional<Qwen4ExpSafetensorsHeader> header;
    std::optional<Qwen4ExpSafetensorsHeaderError> error;
};

Outcome readWithDescriptor(const std::filesystem::path& path) {
    // The caller owns the descriptor, and the path is passed along with it for use in error
    // messages.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Outcome outcome;
    try {
        outcome.header = Qwen4ExpSafetensorsHeader::read(descriptor, path);
    } catch (const Qwen4ExpSafetensorsHeaderError& error) {
        // Keeping the header error instead of letting it escape lets control reach the close
        // below.
        outcome.error = error;
    }
    ::close(descriptor);
    return outcome;
}

// Only header errors are caught here. A FileError passes through to the caller, which is why the
// missing-file check further down calls read directly.
Outcome readWithPath(const std::filesystem::path& path) {
    Outcome outcome;
    try {
        outcome.header = Qwen4ExpSafetensorsHeader::read(path);
    } catch (const Qwen4ExpSafetensorsHeaderError& error) {
        outcome.error = error;
    }
    return outcome;
}

TEST(Qwen4ExpSafetensorsHeaderTests, BothFormsApplyTheSameRules) {
    struct Row {
        const char* name;
        std::string bytes;
        std::optional<Case> expected;  // nothing: accepted
    };
    // Most rows carry 16 data bytes, so a range may end at 16 but not at 17.
    const std::size_t D = 16;
    // A file too short for its 8-byte prefix is truncated, while the other refused rows are
    // invalid headers. 134217729 is 128 · 1024 · 1024 + 1, one byte over the limit. In the last
    // row the shape's product is 2^32 · 2^32 = 2^64, which wraps to 0 in 64 bits and would then
    // agree with the range [0,0], so the multiplication has to detect the overflow. An empty range
    // occupies no bytes and may therefore lie inside another tensor's range.
    const Row rows[] = {
        {"zero length prefix", std::string(8, '\0'), Case::invalidJSON},
        {"seven bytes", std::string(7, '\0'), Case::truncated},
        {"prefix past the file", shardBytes("{}", 0, 3), Case::invalidJSON},
        {"prefix above 128 MiB", shardBytes("{}", 0, 134217729), Case::invalidJSON},
        {"metadata only", shardBytes(R"({"__metadata__":{"format":"mlx"}})", 0), std::nullopt},
        {"unknown dtype", shardBytes(object(tensor("a", "F8_E4M3", "[1]", "[0,1]")), D), Case::invalidJSON},
        {"lower-case dtype", shardBytes(object(tensor("a", "bf16", "[1]", "[0,2]")), D), Case::invalidJSON},
        {"BF16", shardBytes(object(tensor("a", "BF16", "[1]", "[0,2]")), D), std::nullopt},
        {"scalar", shardBytes(object(tensor("a", "F32", "[]", "[0,4]")), D), std::nullopt},
        {"empty tensor", shardBytes(object(tensor("a", "F32", "[2,0]", "[8,8]")), D), std::nullopt},
        {"empty tensor with bytes", shardBytes(object(tensor("a", "F32", "[2,0]", "[8,9]")), D), Case::invalidJSON},
        {"fractional dimension", shardBytes(object(tensor("a", "U8", "[2.5]", "[0,2]")), D), Case::invalidJSON},
        {"negative dimension", shardBytes(object(tensor("a", "U8", "[-1]", "[0,1]")), D), Case::invalidJSON},
        {"text dimension", shardBytes(object(tensor("a", "U8", "[\"2\"]", "[0,2]")), D), Case::invalidJSON},
        {"boolean dimension", shardBytes(object(tensor("a", "U8", "[true]", "[0,1]")), D), Case::invalidJSON},
        {"three offsets", shardBytes(object(tensor("a", "U8", "[2]", "[0,2,4]")), D), Case::invalidJSON},
        {"end before start", shardBytes(object(tensor("a", "U8", "[0]", "[4,2]")), D), Case::invalidJSON},
        {"end past the data", shardBytes(object(tensor("a", "U8", "[17]", "[0,17]")), D), Case::invalidJSON},
        {"end at the data's end", shardBytes(object(tensor("a", "U8", "[16]", "[0,16]")), D), std::nullopt},
        {"touching ranges", shardBytes(object(tensor("a", "U8", "[8]", "[0,8]") + "," + tensor("b", "U8", "[8]", "[8,16]")), D), std::nullopt},
        {"overlapping ranges", shardBytes(object(tensor("a", "U8", "[8]", "[0,8]") + "," + tensor("b", "U8", "[8]", "[4,12]")), D),
         Case::invalidJSON},
        {"empty range inside another",
         shardBytes(object(tensor("a", "U8", "[8]", "[0,8]") + "," + tensor("b", "U8", "[0]", "[4,4]")), D), std::nullopt},
        {"byte count past 64 bits", shardBytes(object(tensor("a", "F64", "[4294967296,4294967296]", "[0,0]")), D), Case::invalidJSON},
    };
    TemporaryFolder folder;
    const auto path = folder / "shard.safetensors";
    for (const Row& row : rows) {
        // Each row overwrites the same file, and both forms read it before the next row is
        // written.
        korvel::test::writeFile(path, row.bytes);
        const Outcome descriptor = readWithDescriptor(path);
        const Outcome file = readWithPath(path);
        if (row.expected) {
            ASSERT_TRUE(descriptor.error) << row.name;
            ASSERT_TRUE(file.error) << row.name;
            EXPECT_EQ(descriptor.error->kind(), *row.expected) << row.name;
            // Only the descriptor form's kind is checked against the table; the path form must
            // then report an equal error.
            EXPECT_EQ(file.error, descriptor.error) << row.name;
        } else {
            // The message is built only if the assertion fails, and in that case the outcome holds
            // an error to describe.
            ASSERT_TRUE(descriptor.header) << row.name << ": " << descriptor.error->description();
            ASSERT_TRUE(file.header) << row.name;
            EXPECT_EQ(file.header->tensors, descriptor.header->tensors) << row.name;
            EXPECT_EQ(file.header->dataSectionStart, descriptor.header->dataSectionStart) << row.name;
        }
    }
}

TEST(Qwen4ExpSafetensorsHeaderTests, DescribesTensorsAndTheirAbsoluteRanges) {
    TemporaryFolder folder;
    const auto path = folder / "shard.safetensors";
    // The members are not in the order of their ranges, and bytes 1 to 3 belong to no tensor; both
    // are accepted. The range of w spans 16 - 4 = 12 bytes, which is 2 · 3 elements of 2 bytes.
    const std::string header = object(R"("__metadata__":{"format":"mlx"},)" + tensor("w", "BF16", "[2,3]", "[4,16]") + "," +
                                      tensor("s", "BOOL", "[]", "[0,1]"));
    korvel::test::writeFile(path, shardBytes(header, 16));
    const Qwen4ExpSafetensorsHeader parsed = Qwen4ExpSafetensorsHeader::read(path);
    // The data section begins right after the 8-byte prefix and the header text.
    EXPECT_EQ(parsed.dataSectionStart, 8 + header.size());
    // The "__metadata__" member is not counted as a tensor.
    ASSERT_EQ(parsed.tensors.size(), 2u);
    const Qwen4ExpSafetensorsTensorDescriptor& w = parsed.tensors.at("w");
    EXPECT_EQ(w.dtype, Qwen4ExpSafetensorsDType::bfloat16);
    EXPECT_EQ(w.shape, (mx::Shape{2, 3}));
    EXPECT_EQ(w.byteCount(), 12u);
    EXPECT_EQ(w.elementCount(), 6u);
    // A scalar has an empty shape, whose product is 1.
    EXPECT_EQ(parsed.tensors.at("s").elementCount(), 1u);
    // Offsets in the header count from the data section, so the absolute range adds its start to
    // both ends. A name that is not in the header gives no range.
    EXPECT_EQ(parsed.absoluteRange("w"), (std::pair<std::uint64_t, std::uint64_t>{8 + header.size() + 4, 8 + header.size() + 16}));
    EXPECT_EQ(parsed.absoluteRange("x"), std::nullopt);
}

TEST(Qwen4ExpSafetensorsHeaderTests, ErrorsNameTheShardAndFileErrorsPassThrough) {
    TemporaryFolder folder;
    const auto path = folder / "shard.safetensors";
    // Eight zero bytes are a complete prefix announcing an empty header, which is invalid; seven
    // bytes cannot even hold the prefix, which is truncated. The two cases have different
    // messages, and both end with the path.
    korvel::test::writeFile(path, std::string(8, '\0'));
    EXPECT_EQ(readWithPath(path).error->description(), "En-tête safetensors invalide : " + path.string());
    korvel::test::writeFile(path, std::string(7, '\0'));
    EXPECT_EQ(readWithPath(path).error->description(), "En-tête safetensors tronqué : " + path.string());

    // A descriptor that cannot even be measured is truncated; a file that cannot be opened is the
    // file system's error.
    const auto unmeasured = thrownError<Qwen4ExpSafetensorsHeaderError>([&] { Qwen4ExpSafetensorsHeader::read(-1, path); });
    ASSERT_TRUE(unmeasured);
    EXPECT_EQ(unmeasured->kind(), Case::truncated);
    const auto missing = thrownError<FileError>([&] { Qwen4ExpSafetensorsHeader::read(folder / "missing.safetensors"); });
    ASSERT_TRUE(missing);
    // The system's error number has to survive so that callers can tell a missing file from a
    // damaged one.
    EXPECT_EQ(missing->errorNumber(), ENOENT);
}

TEST(Qwen4ExpSafetensorsHeaderTests, DTypesMatchTheirHeaderNamesExactly) {
    // The rows must stay in the order of the enumeration, because the loop compares each dtype's
    // integer value with its position here.
    const std::pair<const char*, std::uint64_t> names[] = {{"U8", 1},  {"I8", 1},  {"I16", 2}, {"U16", 2},  {"I32", 4},
                                                           {"U32", 4}, {"I64", 8}, {"U64", 8}, {"F16", 2},  {"BF16", 2},
                                                           {"F32", 4}, {"F64", 8}, {"BOOL", 1}};
    int ordinal = 0;
    for (const auto& [name, width] : names) {
        const auto dtype = qwen4ExpSafetensorsDTypeFromRaw(name);
        ASSERT_TRUE(dtype) << name;
        EXPECT_EQ(static_cast<int>(*dtype), ordinal++) << name;
        EXPECT_EQ(rawValue(*dtype), name);
        EXPECT_EQ(byteWidth(*dtype), width) << name;
        // The array library's element size has to agree with the width used to check byte ranges.
        EXPECT_EQ(mx::size_of(arrayDtype(*dtype)), width) << name;
    }
    // Names are matched without folding case or trimming: "bool" and "F32 " with its trailing
    // space are unknown.
    for (const char* other : {"bool", "F8_E5M2", "", "F32 "}) EXPECT_EQ(qwen4ExpSafetensorsDTypeFromRaw(other), std::nullopt) << other;
}

}  // namespace
}  // namespace korvel::brightarc
