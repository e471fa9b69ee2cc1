/*
 * Exercises microphone capture at three levels: cutting one long read into buffers, starting the
 * voice driver with no reachable sound server, and a whole spoken turn fed through a FIFO. The two
 * driver tests share desktopDriver and run the main executor's work by pumping Qt events on the
 * test thread. Their waits are therefore event loops, and results are read only after the loop
 * reports them decided.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Audio/QtCaptureEngine.h"
#include "Companion/CompanionVoiceAudioCallbacks.h"
#include "Companion/CompanionVoiceInput.h"
#include "Companion/CompanionVoiceInputError.h"
#include "Companion/NativeCompanionVoiceInputDriver.h"
#include "Companion/PocketsphinxSpeechRecognizer.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Views/Shell/QtMainExecutor.h"

using namespace korvel;

namespace {

using namespace std::chrono_literals;

// Runs the Qt event loop until `done` holds; the bound keeps a broken microphone from hanging the
// test and says nothing about speed.
template <class Condition>
bool runEventsUntil(Condition done, std::chrono::seconds limit = 60s) {
    // The steady clock keeps a change of the system time from shortening or stretching the wait.
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < giveUp) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(1ms);
    }
    // Asked once more, so a condition that came true in the last round counts even if the limit
    // has passed.
    return done();
}

// Both executors are passed by reference; the tests declare them before the driver, so they are
// destroyed after it.
std::shared_ptr<NativeCompanionVoiceInputDriver> desktopDriver(Executor& main, Executor& lane) {
    NativeCompanionVoiceInputDriver::Options options;
    options.recognizer = std::make_shared<PocketsphinxSpeechRecognizer>();
    options.makeCaptureEngine = [] { return std::make_unique<QtCaptureEngine>(); };
    return NativeCompanionVoiceInputDriver::make(main, lane, std::move(options));
}

TEST(QtCaptureEngine, ALongReadReachesTheCopyInBlocksOfAtMostTheTapsSize) {
    // 20,000 stereo 16-bit frames and half a frame more, as one read after a stall.
    const PcmFormat format{48'000, 2, PcmSampleFormat::int16, true};
    std::vector<std::uint8_t> bytes(20'000 * 4 + 2);
    // Neighbouring bytes differ by 7 modulo 256, so a copy shifted by a byte or a frame would not
    // compare equal.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 7);
    std::vector<std::uint32_t> lengths;
    std::vector<std::uint8_t> copied;
    deliverCapturedRead(format, bytes, 4'096, [&](const PcmBuffer& buffer) {
        const std::shared_ptr<PcmBuffer> copy = CompanionVoiceAudioCallbacks::copy(buffer);  // refuses more than 16,384 frames
        lengths.push_back(copy->frameLength());
        const auto& plane = copy->planes()[0];
        copied.insert(copied.end(), plane.data, plane.data + plane.byteSize);
    });
    // A frame is 4 bytes, so the 80,002 bytes hold 20,000 whole frames. Four blocks of 4,096 take
    // 16,384 of them and leave 3,616; the last 2 bytes are half a frame and are not delivered,
    // hence 80,000 copied bytes.
    EXPECT_EQ(lengths, (std::vector<std::uint32_t>{4'096, 4'096, 4'096, 4'096, 3'616}));
    EXPECT_TRUE(std::equal(copied.begin(), copied.end(), bytes.begin()));
    EXPECT_EQ(copied.size(), 80'000u);
}

TEST(QtCaptureEngine, WithoutASoundServerThereIsNoMicrophone) {
    korvel::test::TemporaryFolder folder;
    // A socket path in a fresh temporary folder, where nothing listens, so the result does not
    // depend on a sound server running on the machine.
    const std::string missing = "unix:" + (folder / "no-server").string();
    ASSERT_EQ(setenv("PULSE_SERVER", missing.c_str(), 1), 0);
    EXPECT_FALSE(QtCaptureEngine().inputFormat().has_value());

    QtMainExecutor main;
    ThreadPool lane(1);
    auto driver = desktopDriver(main, lane);
    auto outcome = start(main, driver->start("en-US", [](CompanionVoiceInputEvent) {}));
    ASSERT_TRUE(runEventsUntil([&] { return outcome.isDecided(); }));
    try {
        // Rethrows the error that ended the start, which the handler below then examines.
        outcome.wait();
        ADD_FAILURE() << "started without a microphone";
    } catch (const CompanionVoiceInputError& error) {
        EXPECT_EQ(error.kind(), CompanionVoiceInputError::Kind::audioUnavailable);
        EXPECT_EQ(error.description(),
                  "The microphone is unavailable or has an unsupported audio format. Check your computer’s input device and try again.");
    }
}

// Writes 16 kHz mono 16-bit audio into the sound server's microphone at the pace it would be
// spoken: the recording, then silence until told to stop.
class MicrophoneSpeaker {
public:
    MicrophoneSpeaker(std::string fifo, std::vector<char> speech) : thread_([this, fifo, speech = std::move(speech)] { speak(fifo, speech); }) {}
    // The flag is set before the join, since speak loops until it sees it. It is looked at once
    // per slice, so the thread may write one more slice before it ends.
    ~MicrophoneSpeaker() {
        stop_ = true;
        thread_.join();
    }

private:
    void speak(const std::string& fifo, const std::vector<char>& speech) {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        // 16,000 samples a second in 50 slices gives 320 samples, and at 2 bytes each a slice is
        // 640 bytes.
        constexpr std::size_t sliceBytes = 16'000 / 50 * 2;  // 20 ms
        const std::vector<char> silence(sliceBytes, 0);
        // Taken after open, which on a FIFO waits for a reader, so that wait does not count
        // towards the pacing.
        auto due = std::chrono::steady_clock::now();
        for (std::size_t offset = 0; !stop_; offset += sliceBytes) {
            const char* data = offset < speech.size() ? speech.data() + offset : silence.data();
            // The last slice of speech may be short: with 1,380 bytes the offsets 0 and 640 write
            // full slices, 1,280 writes the remaining 100, and from 1,920 on each slice is
            // silence.
            const std::size_t size = offset < speech.size() ? std::min(sliceBytes, speech.size() - offset) : sliceBytes;
            if (::write(fd, data, size) < 0) break;
            // Moving a fixed due time forward, and not sleeping 20 ms after each write, keeps the
            // time spent writing from adding up.
            due += 20ms;
            std::this_thread::sleep_until(due);
        }
        ::close(fd);
    }

    // Declared before thread_, so the flag is initialised before the thread first reads it.
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

TEST(QtCaptureEngine, RecognisesSpeechFromTheDefaultMicrophoneAndEndsTheTurnByItself) {
    // The fixture's server listens at "unix:<folder>/native"; its microphone's FIFO is beside it.
    const char* server = std::getenv("KORVEL_TEST_PULSE_SERVER");
    ASSERT_NE(server, nullptr);
    // Dropping the five characters of "unix:" turns "unix:/tmp/x/native" into "/tmp/x/native",
    // whose folder gives "/tmp/x/microphone".
    const std::string fifo = (std::filesystem::path(std::string(server).substr(5)).parent_path() / "microphone").string();
    std::ifstream raw("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);
    std::vector<char> speech((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(speech.empty());
    const std::optional<PcmFormat> format = QtCaptureEngine().inputFormat();
    ASSERT_TRUE(format.has_value());

    QtMainExecutor main;
    ThreadPool lane(1);
    auto input = CompanionVoiceInput::make(main, desktopDriver(main, lane));
    // Noted before the start, so that the wait below ends at a completion that came after it.
    const std::int64_t revision = input->completionRevision();
    auto started = start(main, input->start("en-US", /*detectEndOfTurn=*/true, /*continueAfterSilence=*/false));
    ASSERT_TRUE(runEventsUntil([&] { return started.isDecided(); }));
    ASSERT_EQ(input->state(), CompanionVoiceInputState::listening) << input->notice().value_or("");
    {
        // Lives for this block only: it keeps sending silence after the words, which gives the end
        // of the turn something to be detected from, and leaving the block stops and joins it.
        MicrophoneSpeaker speaker(fifo, std::move(speech));
        EXPECT_TRUE(runEventsUntil([&] { return input->completionRevision() != revision; }));
    }
    EXPECT_EQ(input->state(), CompanionVoiceInputState::ready) << input->notice().value_or("");
    EXPECT_EQ(input->notice(), "Spoken turn complete.");
    EXPECT_EQ(input->transcript(), "go forward ten meters");
    input->cancel();
    runEventsUntil([] { return false; }, 0s);
}

}  // namespace
