/*
 * Plays WAV files written by the tests through the capture engine and compares what its tap
 * receives with the bytes on disk. wavBytes() builds a file from a layout, the fixture stores it
 * in a folder of its own, and the engine then reports a format, takes a tap and is started. Taps
 * can run on another thread, so what they record is guarded by a mutex or kept in an atomic. A
 * file that cannot be read shows up as a missing input format and a failed start, not as an
 * exception from the constructor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "Companion/CompanionVoiceInputError.h"
#include "Companion/FileCaptureEngine.h"

namespace korvel {
namespace {

using Kind = CompanionVoiceInputError::Kind;

struct WavLayout {
    std::uint16_t tag;  // 1 integer, 3 float
    std::uint16_t bits;
    std::uint16_t channels;
    bool extensible = false;
    std::uint32_t rate = 44'100;
};

// Low byte first, as WAV requires, so 0x1234 is written as 0x34, 0x12. Bits above the lowest 16
// are dropped.
void put16(std::string& out, std::uint32_t v) { out.append({char(v & 0xFF), char(v >> 8 & 0xFF)}); }
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// A WAV file of `layout` whose data bytes count up from 0; `dataSizeBonus` lies about the data size.
std::string wavBytes(const WavLayout& layout, std::uint32_t frames, std::uint32_t dataSizeBonus = 0) {
    // Bytes of one frame over its channels: 16 bits in stereo give 2 * 16 / 8 = 4.
    const std::uint32_t blockAlign = layout.channels * layout.bits / 8;
    std::string fmt;
    put16(fmt, layout.extensible ? 0xFFFE : layout.tag);
    put16(fmt, layout.channels);
    put32(fmt, layout.rate);
    put32(fmt, layout.rate * blockAlign);
    put16(fmt, blockAlign);
    put16(fmt, layout.bits);
    // 22 is the number of bytes that follow it, 2 + 4 + 2 + 14. The outer tag just says
    // extensible, so the real sample tag is written in here. The length 14 is passed because the
    // literal contains zero bytes, which would end a plain C string.
    if (layout.extensible) {
        put16(fmt, 22);
        put16(fmt, layout.bits);
        put32(fmt, 0);
        put16(fmt, layout.tag);
        fmt.append("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    std::string data(std::size_t(frames) * blockAlign, '\0');
    // Steps of 7 modulo 256 run through all byte values before repeating: 0, 7, 14 and so on, with
    // byte 37 wrapping to 259 - 256 = 3.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 & 0xFF);
    std::string out = "RIFF";
    // The overall size stays zero, and files built this way must still play.
    put32(out, 0);
    out += "WAVE";
    out += "LIST";  // an unknown, odd-sized chunk first, which the reader must step over
    // The size says 3 but four bytes follow, since chunks are padded to an even length. A reader
    // that skipped just 3 would look for the next chunk one byte too early.
    put32(out, 3);
    out.append("abc\0", 4);
    out += "fmt ";
    put32(out, std::uint32_t(fmt.size()));
    out += fmt;
    out += "data";
    put32(out, std::uint32_t(data.size()) + dataSizeBonus);
    out += data;
    return out;
}

class FileCaptureEngineTest : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories(folder_);
        const std::filesystem::path path = folder_ / name;
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before an engine opens it.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Process id and test name keep tests that run at the same time out of each other's folders.
    std::filesystem::path folder_ = std::filesystem::temp_directory_path() /
                                    ("korvel-file-capture-" + std::to_string(::getpid()) + "-" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

// nullopt means that the start went through. Other exception types are not caught here and fail
// the test.
std::optional<Kind> startFailure(FileCaptureEngine& engine) {
    try {
        engine.start();
    } catch (const CompanionVoiceInputError& error) {
        return error.kind();
    }
    return std::nullopt;
}

TEST_F(FileCaptureEngineTest, PlaysEverySupportedLayoutWholeInTapSizedBlocks) {
    struct Case {
        WavLayout layout;
        PcmSampleFormat expected;
    };
    const std::vector<Case> cases = {
        {{1, 8, 1}, PcmSampleFormat::uint8},          {{1, 16, 2}, PcmSampleFormat::int16},
        {{1, 32, 1}, PcmSampleFormat::int32},         {{3, 32, 2}, PcmSampleFormat::float32},
        {{3, 64, 1}, PcmSampleFormat::float64},       {{3, 32, 8, true}, PcmSampleFormat::float32},
        {{1, 16, 2, true, 16'000}, PcmSampleFormat::int16},
    };
    constexpr std::uint32_t kFrames = 10'000;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        const std::string bytes = wavBytes(c.layout, kFrames);
        FileCaptureEngine engine(write("case" + std::to_string(index++) + ".wav", bytes), {.speed = 0});
        const std::optional<PcmFormat> format = engine.inputFormat();
        ASSERT_TRUE(format);
        EXPECT_EQ(*format, (PcmFormat{double(c.layout.rate), c.layout.channels, c.expected, true}));

        std::mutex lock;
        std::vector<std::uint32_t> sizes;
        std::string played;
        engine.installTap(4'096, [&](const PcmBuffer& buffer) {
            std::lock_guard guard(lock);
            EXPECT_EQ(buffer.format(), *format);
            sizes.push_back(buffer.frameLength());
            played.append(reinterpret_cast<const char*>(buffer.planes()[0].data), buffer.planes()[0].byteSize);
        });
        engine.prepare();
        engine.start();
        engine.waitUntilPlayed();
        engine.stop();
        std::lock_guard guard(lock);
        // 10,000 frames split into 4,096 + 4,096 + 1,808: the last block is short and not padded.
        EXPECT_EQ(sizes, (std::vector<std::uint32_t>{4'096, 4'096, 1'808}));
        // The samples are the end of the file, so a suffix of equal length is what should have
        // been played. That would also hold if nothing was played, hence the size check after it.
        // Plane 0 is enough because it carries all channels interleaved.
        EXPECT_EQ(played, bytes.substr(bytes.size() - played.size()));
        EXPECT_EQ(played.size(), std::size_t(kFrames) * c.layout.channels * c.layout.bits / 8);
    }
}

TEST_F(FileCaptureEngineTest, UnreadableFilesFailTheStartAsUnavailableAudio) {
    // The first file claims 202 data bytes but has 200. The truncated one stops after 30 bytes, in
    // the middle of the size of its fmt chunk.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"past-end.wav", wavBytes({1, 16, 1}, 100, 2)},
        {"24-bit.wav", wavBytes({1, 24, 1}, 100)},
        {"nine-channels.wav", wavBytes({1, 16, 9}, 100)},
        {"float-16.wav", wavBytes({3, 16, 1}, 100)},
        {"no-riff.wav", "RIFX" + wavBytes({1, 16, 1}, 100).substr(4)},
        {"truncated.wav", wavBytes({1, 16, 1}, 100).substr(0, 30)},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        FileCaptureEngine engine(write(name, bytes), {.speed = 0});
        EXPECT_FALSE(engine.inputFormat());
        std::atomic<int> taps = 0;
        engine.installTap(4'096, [&](const PcmBuffer&) { ++taps; });
        EXPECT_EQ(startFailure(engine), Kind::audioUnavailable);
        EXPECT_EQ(taps, 0);
    }
    FileCaptureEngine missing(folder_ / "missing.wav");
    EXPECT_FALSE(missing.inputFormat());
    EXPECT_EQ(startFailure(missing), Kind::audioUnavailable);
}

TEST_F(FileCaptureEngineTest, SimulatesFailedStartsAndChangesAndStopsMidFile) {
    // Ten minutes at real time: only `stop` ends it.
    FileCaptureEngine engine(write("long.wav", wavBytes({1, 16, 1, false, 16'000}, 16'000 * 600)));
    // Applies to one start, which throws this exception unchanged. The start further down works
    // again.
    engine.failNextStart(std::make_exception_ptr(std::runtime_error("no device")));
    EXPECT_THROW(engine.start(), std::runtime_error);

    int changes = 0;
    engine.setConfigurationChangeHandler([&] { ++changes; });
    engine.simulateConfigurationChange();
    engine.setConfigurationChangeHandler(nullptr);
    engine.simulateConfigurationChange();
    EXPECT_EQ(changes, 1);

    std::mutex lock;
    std::condition_variable first;
    int taps = 0;
    engine.installTap(4'096, [&](const PcmBuffer&) {
        std::lock_guard guard(lock);
        ++taps;
        first.notify_all();
    });
    engine.start();
    {
        std::unique_lock guard(lock);
        // The predicate covers a first block that arrives before the wait begins.
        first.wait(guard, [&] { return taps > 0; });
    }
    // Called without the lock, so a tap that is still running can finish. No block may arrive once
    // this has returned, or the count read next would already be out of date.
    engine.removeTap();
    int afterRemoval;
    {
        std::lock_guard guard(lock);
        afterRemoval = taps;
    }
    engine.stop();
    // Has to return after a stop as well, although most of the file was not played.
    engine.waitUntilPlayed();
    std::lock_guard guard(lock);
    EXPECT_EQ(taps, afterRemoval);
    // The whole file would give more than 2,343 blocks, so a smaller count shows that playback
    // ended early.
    EXPECT_LT(taps, 16'000 * 600 / 4'096);
}

}  // namespace
}  // namespace korvel
