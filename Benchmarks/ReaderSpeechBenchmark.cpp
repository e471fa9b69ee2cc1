// How quickly the Reader's speech reaches the audio output through espeak-ng, each against espeak
// itself measured in the same run:
// - first_audio_ratio: replies fed to the Reader in 16-byte flushes, as a model streams them; from
//   the flush that completes the first sentence to the first block at the output, median ÷ the
//   median time espeak takes to synthesise that sentence alone to its end (limit 0.5);
// - synthesis_overhead: an 800-character chunk from `speak` to its last block at the output ÷ a
//   bare synthesis of the same chunk, medians (limit 1.25).
// The main executor is a thread of its own; the output plays at real speed.
// Usage: ReaderSpeechBenchmark [replies, default 200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "Reader/NativeReaderSpeechDriver.h"
#include "Reader/ReaderService.h"
#include "Reader/VirtualAudioOutput.h"

using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

// Runs `step` on the executor and waits for it.
template <class F>
auto onMain(Executor& executor, F step) {
    using R = decltype(step());
    std::promise<R> done;
    executor.post([&] {
        if constexpr (std::is_void_v<R>) {
            step();
            done.set_value();
        } else {
            done.set_value(step());
        }
    });
    return done.get_future().get();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Synthesises `text` alone and gives the time to its end.
double bareSynthesis(speech::EspeakSynthesizer& synthesizer, const std::string& text) {
    const auto start = Clock::now();
    synthesizer.synthesize(speech::EspeakUtterance{text, "", 175, 50, 100}, [](speech::EspeakOutput) {});
    synthesizer.waitUntilIdle();
    return seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
    const int replies = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    ThreadPool main(1);
    auto synthesizer = std::make_shared<speech::EspeakSynthesizer>();
    if (!synthesizer->waitUntilReady()) {
        std::fprintf(stderr, "espeak-ng could not start\n");
        return 1;
    }
    auto output = std::make_shared<VirtualAudioOutput>(main);
    std::shared_ptr<NativeReaderSpeechDriver> driver;
    std::shared_ptr<ReaderService> reader;
    const std::filesystem::path defaultsFile =
        std::filesystem::temp_directory_path() / ("reader-speech-benchmark-" + std::to_string(getpid()) + ".json");
    onMain(main, [&] {
        driver = std::make_shared<NativeReaderSpeechDriver>(main, synthesizer, output);
        ReaderService::Dependencies dependencies{driver, std::make_shared<JSONFileUserDefaults>(defaultsFile), "en_US",
                                                 ReaderVoiceAvailabilityNotifier::silent()};
        reader = std::make_shared<ReaderService>(main, std::move(dependencies));
    });

    // A first sentence of 90 characters, so the flush that brings its ". " is the one at 96 bytes.
    const std::string sentence = "The weather today looks fine for a long walk along the river and through the old town park";
    const std::string reply = sentence + ". After that the reply goes on for a while with more words that arrive in later flushes.";
    std::vector<double> firstAudio;
    std::vector<double> sentenceAlone;
    for (int r = 0; r < replies; ++r) {
        const std::string source = "reply-" + std::to_string(r);
        const std::size_t writesBefore = onMain(main, [&] { return output->writes().size(); });
        Clock::time_point completed{};
        for (std::size_t size = 16;; size += 16) {
            const std::string text = reply.substr(0, std::min(size, reply.size()));
            const bool completes = completed == Clock::time_point{} && text.size() >= sentence.size() + 2;
            onMain(main, [&] {
                if (completes) completed = Clock::now();
                // The first flush starts following the reply, as the read-aloud button does.
                if (size == 16) {
                    reader->toggleMessage(source, text, true);
                } else {
                    reader->observeMessageUpdate(source, text, true);
                }
            });
            if (text.size() == reply.size()) break;
        }
        Clock::time_point first{};
        while (first == Clock::time_point{}) {
            onMain(main, [&] {
                if (output->writes().size() > writesBefore) first = output->writes()[writesBefore].time;
            });
            if (first == Clock::time_point{}) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        firstAudio.push_back(std::max(0.0, seconds(first - completed)));
        onMain(main, [&] { reader->stop(ReaderPlaybackOutcome::interrupted); });
        synthesizer->waitUntilIdle();
        sentenceAlone.push_back(bareSynthesis(*synthesizer, sentence + "."));
    }

    std::string chunk;
    while (chunk.size() < 800) chunk += "Each chunk of a long reading is spoken as one utterance of its own. ";
    chunk.resize(800);
    std::vector<double> spoken;
    std::vector<double> bare;
    for (int r = 0; r < 9; ++r) {
        Clock::time_point start{};
        const std::size_t writesBefore = onMain(main, [&] {
            const std::size_t count = output->writes().size();
            ReaderSpeechRequest request;
            request.utteranceID = UUID::random();
            request.text = chunk;
            start = Clock::now();
            driver->speak(request);
            return count;
        });
        synthesizer->waitUntilIdle();
        // The last block reaches the output once the executor ran the job the synthesiser posted.
        const Clock::time_point last = onMain(main, [&] { return output->writes().size() > writesBefore ? output->writes().back().time : Clock::now(); });
        spoken.push_back(seconds(last - start));
        onMain(main, [&] { driver->stop(); });
        bare.push_back(bareSynthesis(*synthesizer, chunk));
    }

    const double firstAudioRatio = median(firstAudio) / median(sentenceAlone);
    const double overhead = median(spoken) / median(bare);
    std::printf("reader_speech first_audio_ratio=%.3f synthesis_overhead=%.3f (first audio %.1f ms, sentence alone %.1f ms, "
                "chunk spoken %.1f ms, chunk bare %.1f ms; limits 0.5 and 1.25)\n",
                firstAudioRatio, overhead, median(firstAudio) * 1000, median(sentenceAlone) * 1000, median(spoken) * 1000,
                median(bare) * 1000);
    onMain(main, [&] {
        reader.reset();
        driver.reset();
    });
    std::filesystem::remove(defaultsFile);
    return 0;
}
