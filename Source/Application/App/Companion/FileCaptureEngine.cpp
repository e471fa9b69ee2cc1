/*
 * Reads a WAV file into memory and plays it to a tap from a separate thread. start loads the file,
 * ends any earlier run and launches play, which cuts the samples into blocks and paces them by a
 * steady clock. lock_ guards the flags and block size, while tapLock_ is held around each tap
 * call; code that needs both takes tapLock_ first. changed_ wakes the pacing wait on stop and
 * waitUntilPlayed at the end.
 */
#include "Companion/FileCaptureEngine.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "Companion/CompanionVoiceInputError.h"

namespace korvel {
namespace {

[[noreturn]] void unavailable() { throw CompanionVoiceInputError(CompanionVoiceInputError::Kind::audioUnavailable); }

// Assembling the value byte by byte works for any host byte order and for unaligned positions in
// the file.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The tail every WAVE_FORMAT_EXTENSIBLE sub-format shares after its 16-bit format tag.
constexpr std::uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

PcmSampleFormat sampleFormatOf(std::uint16_t tag, std::uint16_t bits) {
    if (tag == kFormatPcm) {
        if (bits == 8) return PcmSampleFormat::uint8;
        if (bits == 16) return PcmSampleFormat::int16;
        if (bits == 32) return PcmSampleFormat::int32;
    } else if (tag == kFormatFloat) {
        if (bits == 32) return PcmSampleFormat::float32;
        if (bits == 64) return PcmSampleFormat::float64;
    }
    unavailable();
}

}  // namespace

WavAudio readWavAudio(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) unavailable();
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) unavailable();
    std::optional<PcmFormat> format;
    std::size_t at = 12;
    while (bytes.size() - at >= 8) {
        const std::uint8_t* header = bytes.data() + at;
        const std::uint64_t size = le32(header + 4);
        at += 8;
        if (size > bytes.size() - at) unavailable();
        const std::uint8_t* body = bytes.data() + at;
        if (std::memcmp(header, "fmt ", 4) == 0) {
            if (size < 16) unavailable();
            std::uint16_t tag = le16(body);
            const std::uint16_t channels = le16(body + 2);
            const std::uint32_t rate = le32(body + 4);
            const std::uint16_t blockAlign = le16(body + 12);
            const std::uint16_t bits = le16(body + 14);
            if (tag == kFormatExtensible) {
                // The extension starts after 16 bytes with its own 2-byte length and needs 22
                // more, giving 40. The real format tag sits at 24, followed by the 14 fixed bytes
                // compared here.
                if (size < 40 || le16(body + 16) < 22 || std::memcmp(body + 26, kSubFormatTail, sizeof kSubFormatTail) != 0) unavailable();
                tag = le16(body + 24);
            }
            const PcmSampleFormat sample = sampleFormatOf(tag, bits);
            // Stereo int16 must give a block align of 2 * 2 = 4. This match lets later code
            // compute the frame size from the format alone, and it is never zero.
            if (channels < 1 || channels > 8 || rate == 0 || blockAlign != channels * bytesPerSample(sample)) unavailable();
            format = PcmFormat{double(rate), channels, sample, true};
        } else if (std::memcmp(header, "data", 4) == 0) {
            if (!format) unavailable();
            const std::size_t frameBytes = format->channelCount * bytesPerSample(format->sampleFormat);
            WavAudio audio;
            audio.format = *format;
            // An incomplete last frame is dropped: 10 bytes of 4-byte frames give 2 frames and 8
            // copied bytes.
            audio.frameCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(size / frameBytes, UINT32_MAX));
            audio.samples.assign(body, body + std::size_t(audio.frameCount) * frameBytes);
            return audio;
        }
        at += size + (size & 1);  // chunks are padded to an even size
        // An odd-sized last chunk may lack its pad byte, putting at one past the end. Leaving here
        // keeps the unsigned subtraction in the loop condition from wrapping.
        if (at > bytes.size()) break;
    }
    unavailable();
}

FileCaptureEngine::FileCaptureEngine(std::filesystem::path file, Options options) : file_(std::move(file)), options_(options) {}

FileCaptureEngine::~FileCaptureEngine() { stop(); }

std::optional<PcmFormat> FileCaptureEngine::inputFormat() {
    try {
        return readWavAudio(file_).format;
    } catch (const CompanionVoiceInputError&) {
        return std::nullopt;
    }
}

void FileCaptureEngine::installTap(std::uint32_t bufferFrames, Tap tap) {
    std::lock_guard tapGuard(tapLock_);
    std::lock_guard guard(lock_);
    // A block size of zero would leave framesSent unchanged, and play would never reach the file's
    // end.
    bufferFrames_ = std::max<std::uint32_t>(bufferFrames, 1);
    tap_ = std::move(tap);
}

void FileCaptureEngine::removeTap() {
    std::lock_guard tapGuard(tapLock_);
    std::lock_guard guard(lock_);
    tap_ = nullptr;
}

void FileCaptureEngine::setConfigurationChangeHandler(std::function<void()> handler) { changes_.set(std::move(handler)); }

void FileCaptureEngine::failNextStart(std::exception_ptr failure) {
    std::lock_guard guard(lock_);
    startFailure_ = std::move(failure);
}

void FileCaptureEngine::simulateConfigurationChange() { changes_.report(); }

void FileCaptureEngine::start() {
    {
        std::lock_guard guard(lock_);
        // The exchange clears the stored failure before throwing, so it affects one start only.
        if (std::exception_ptr failure = std::exchange(startFailure_, nullptr)) std::rethrow_exception(failure);
    }
    // Reading comes before stop, so a file that cannot be read throws while an earlier run plays
    // on.
    WavAudio audio = readWavAudio(file_);
    stop();
    std::lock_guard guard(lock_);
    stopping_ = false;
    // Set before the thread exists, so a waitUntilPlayed right after start does not return too
    // soon.
    playing_ = true;
    thread_ = std::thread([this, audio = std::move(audio)]() mutable { play(std::move(audio)); });
}

void FileCaptureEngine::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    // lock_ is already released, since play needs it to finish. A thread cannot join itself, so a
    // stop from inside the tap only sets the flag and leaves the join to a later stop.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void FileCaptureEngine::waitUntilPlayed() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return !playing_; });
}

void FileCaptureEngine::play(WavAudio audio) {
    const std::size_t frameBytes = audio.format.channelCount * bytesPerSample(audio.format.sampleFormat);
    const auto began = std::chrono::steady_clock::now();
    std::uint64_t framesSent = 0;
    std::unique_lock guard(lock_);
    while (!stopping_ && framesSent < audio.frameCount) {
        const std::uint32_t frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(bufferFrames_, audio.frameCount - framesSent));
        // The tap runs without lock_, so stop can set its flag meanwhile, even when called from
        // the tap itself.
        guard.unlock();
        {
            std::lock_guard tapGuard(tapLock_);
            if (tap_) {
                std::shared_ptr<PcmBuffer> block = PcmBuffer::make(audio.format, frames);
                block->setFrameLength(frames);
                // The samples are interleaved, so plane 0 takes all channels in one copy.
                std::memcpy(block->planes()[0].data, audio.samples.data() + framesSent * frameBytes, std::size_t(frames) * frameBytes);
                tap_(*block);
            }
        }
        framesSent += frames;
        guard.lock();
        // At 48,000 Hz and speed 2, 4,800 frames sent make the next block due 0.05 s after began.
        // The wait follows the last block too, so playing_ stays true until that block's time has
        // passed.
        if (options_.speed > 0) {
            // Paced from the start so the delivery keeps real time over the whole file.
            const auto due = began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(double(framesSent) / audio.format.sampleRate / options_.speed));
            changed_.wait_until(guard, due, [&] { return stopping_; });
        }
    }
    playing_ = false;
    changed_.notify_all();
}

}  // namespace korvel
