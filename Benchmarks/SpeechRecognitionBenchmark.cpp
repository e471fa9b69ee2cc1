// On-device recognition of microphone audio against the bare decoder in the same run: the
// recording goforward.raw ten times with 0.5 s between (about 33 s) as 48 kHz stereo float, in
// 4,096-frame blocks through the copy, converter, meter and recogniser in the conversion task's
// order, then the decoder alone on the same 16 kHz audio. Prints
//   speech_recognition load_ms=… pipeline_rt=… overhead=…
// load_ms: loading the model; pipeline_rt: the pipeline's wall time ÷ the audio's duration (above
// 1 the microphone would overflow; for information); overhead: the pipeline's wall time ÷ the
// bare decoder's (limit 1.25). Best of the rounds, with their spread.
// Usage: SpeechRecognitionBenchmark [rounds, default 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <vector>

#include "Companion/CompanionVoiceAudioActivityMeter.h"
#include "Companion/CompanionVoiceAudioCallbacks.h"
#include "Companion/CompanionVoiceAudioConverter.h"
#include "KORVELSpeech/PocketsphinxRecognizer.h"

using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr PcmFormat decoderFormat{16'000, 1, PcmSampleFormat::int16, true};
// One frame is 2 channels × 4 bytes = 8 bytes, the factor used when the stream is cut into blocks;
// a decoder frame is a single 2-byte sample.
constexpr PcmFormat microphoneFormat{48'000, 2, PcmSampleFormat::float32, true};

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

std::vector<std::int16_t> recording() {
    std::ifstream file("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Halving the byte count drops an odd last byte. A file that cannot be opened reads as no
    // bytes, which leaves only the ten silences, 80,000 samples or 5 s.
    std::vector<std::int16_t> once(bytes.size() / 2);
    std::copy_n(bytes.data(), once.size() * 2, reinterpret_cast<char*>(once.data()));
    std::vector<std::int16_t> audio;
    for (int copy = 0; copy < 10; ++copy) {
        audio.insert(audio.end(), once.begin(), once.end());
        // 8,000 zero samples at 16 kHz are the 0.5 s pause, added after the last copy as well.
        audio.insert(audio.end(), 8'000, 0);
    }
    return audio;
}

// Expects whole frames, with all samples in the first plane. A full microphone block of 32,768
// bytes gives 32,768 / (4 × 2) = 4,096 frames.
std::shared_ptr<const PcmBuffer> bufferOf(const PcmFormat& format, std::span<const std::uint8_t> bytes) {
    const auto frames = std::uint32_t(bytes.size() / (bytesPerSample(format.sampleFormat) * format.channelCount));
    std::shared_ptr<PcmBuffer> buffer = PcmBuffer::make(format, frames);
    buffer->setFrameLength(frames);
    std::copy(bytes.begin(), bytes.end(), buffer->planes()[0].data);
    return buffer;
}

// The 16 kHz recording as the microphone would give it, in tap-sized blocks (made once, untimed).
std::vector<std::shared_ptr<const PcmBuffer>> microphoneBlocks(const std::vector<std::int16_t>& audio) {
    // One converter takes all the slices in order, and flush() after the loop hands over what it
    // still holds; a new one per slice would break the stream at each join.
    CompanionVoiceAudioConverter up(decoderFormat, microphoneFormat);
    std::vector<std::uint8_t> stream;
    const auto append = [&](const std::shared_ptr<const PcmBuffer>& buffer) {
        // convert may return no buffer for a slice; that adds nothing to the stream.
        if (!buffer) return;
        const auto& plane = buffer->planes()[0];
        stream.insert(stream.end(), plane.data, plane.data + plane.byteSize);
    };
    constexpr std::size_t slice = 1'600;
    for (std::size_t offset = 0; offset < audio.size(); offset += slice) {
        const std::size_t count = std::min(slice, audio.size() - offset);
        append(up.convert(bufferOf(decoderFormat, std::span(reinterpret_cast<const std::uint8_t*>(audio.data() + offset), count * 2))));
    }
    for (const auto& buffer : up.flush()) append(buffer);
    std::vector<std::shared_ptr<const PcmBuffer>> blocks;
    // Conversion output is gathered first and cut afterwards, so block size does not depend on the
    // 1,600-sample slices. Only the last block can be shorter.
    const std::size_t blockBytes = 4'096 * 8;
    for (std::size_t offset = 0; offset < stream.size(); offset += blockBytes) {
        blocks.push_back(bufferOf(microphoneFormat, std::span(stream).subspan(offset, std::min(blockBytes, stream.size() - offset))));
    }
    return blocks;
}

// Times one whole recognition. Feeding only queues audio, so the clock stops after waitUntilEnded,
// when the queued rest is decoded too. feedAll must leave endInput to this function. finals starts
// at zero on each call, so the caller keeps the count of the latest round.
template <class Feed>
double decode(speech::PocketsphinxRecognizer& recognizer, Feed feedAll, std::size_t& finals) {
    finals = 0;
    const auto start = Clock::now();
    recognizer.start([&finals](const speech::PocketsphinxEvent& event) {
        if (event.kind == speech::PocketsphinxEvent::Kind::final) ++finals;
    });
    feedAll();
    recognizer.endInput();
    recognizer.waitUntilEnded();
    return seconds(Clock::now() - start);
}

// Ends the run with status 1, because dropped audio would leave less to decode and make that side
// look faster.
void mustEnqueue(speech::PocketsphinxFeedResult result) {
    if (result != speech::PocketsphinxFeedResult::enqueued) {
        std::fprintf(stderr, "the decoder refused audio\n");
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // At least one round, even for "0" or text that is not a number: the minimum and maximum below
    // need a value, and levels is divided by rounds.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::vector<std::int16_t> audio = recording();
    // The pauses count as audio here, since the decoder has to go through them too.
    const double audioSeconds = double(audio.size()) / 16'000;
    const auto blocks = microphoneBlocks(audio);

    const auto loadStart = Clock::now();
    // Room for the whole recording: both sides hand over audio faster than it is decoded.
    auto recognizer = speech::PocketsphinxRecognizer::load(speech::PocketsphinxModelCatalog(), "en-US", {std::nullopt, 1'000'000});
    const double loadSeconds = seconds(Clock::now() - loadStart);

    std::vector<double> bare;
    std::vector<double> pipeline;
    std::size_t bareFinals = 0;
    std::size_t pipelineFinals = 0;
    std::size_t levels = 0;
    // Both sides run in each round, on the same recogniser, so a slow spell of the machine is less
    // likely to fall on one side alone.
    for (int round = 0; round < rounds; ++round) {
        bare.push_back(decode(*recognizer, [&] {
            // 1,365 samples are about what a 4,096-frame block becomes at 16 kHz (4,096 / 3 =
            // 1,365.3), so both sides feed the decoder in pieces of similar size.
            for (std::size_t offset = 0; offset < audio.size(); offset += 1'365) {
                mustEnqueue(recognizer->feed(std::span(audio).subspan(offset, std::min<std::size_t>(1'365, audio.size() - offset))));
            }
        }, bareFinals));
        pipeline.push_back(decode(*recognizer, [&] {
            // Converter and meter are new in each round: no state passes from one recording to the
            // next, and setting them up counts as pipeline time.
            CompanionVoiceAudioConverter converter(microphoneFormat, decoderFormat);
            CompanionVoiceAudioActivityMeter meter;
            const auto feed = [&](const std::shared_ptr<const PcmBuffer>& buffer) {
                // The decoder format is mono, so the frame length is also the number of samples.
                const auto* samples = reinterpret_cast<const std::int16_t*>(buffer->planes()[0].data);
                mustEnqueue(recognizer->feed(std::span(samples, buffer->frameLength())));
            };
            for (const auto& block : blocks) {
                const std::shared_ptr<const PcmBuffer> chunk = CompanionVoiceAudioCallbacks::copy(*block);
                const std::shared_ptr<const PcmBuffer> converted = converter.convert(chunk);
                // A block that yields no output yet is neither fed nor metered; its audio can
                // still come with a later block or the flush.
                if (!converted) continue;
                feed(converted);
                if (meter.consume(*converted)) ++levels;
            }
            // Without the flush the end of the recording would not reach the decoder. This tail is
            // fed but not metered.
            for (const auto& buffer : converter.flush()) feed(buffer);
        }, pipelineFinals));
    }
    // The fastest round is compared, since other load on the machine mostly adds time.
    const double bestBare = *std::min_element(bare.begin(), bare.end());
    const double bestPipeline = *std::min_element(pipeline.begin(), pipeline.end());
    // Slowest round ÷ fastest: 2.0 s and 2.2 s give 1.10, and a single round gives 1.00.
    const auto spread = [](const std::vector<double>& values) {
        return *std::max_element(values.begin(), values.end()) / *std::min_element(values.begin(), values.end());
    };
    // For example, 33 s of audio with a pipeline time of 3.3 s and a bare time of 3.0 s prints
    // pipeline_rt=0.100 and overhead=1.100. The limit is only printed; the exit status stays 0
    // above it.
    std::printf("speech_recognition load_ms=%.0f pipeline_rt=%.3f overhead=%.3f (limit 1.25)\n", loadSeconds * 1'000,
                bestPipeline / audioSeconds, bestPipeline / bestBare);
    // The finals are those of the last round, while levels is the average per round, rounded down:
    // 1,000 over 3 rounds prints 333.
    std::printf("  audio_s=%.1f bare_s=%.2f pipeline_s=%.2f spread bare=%.2f pipeline=%.2f rounds=%d finals bare=%zu pipeline=%zu levels=%zu\n",
                audioSeconds, bestBare, bestPipeline, spread(bare), spread(pipeline), rounds, bareFinals, pipelineFinals, levels / rounds);
    return 0;
}
