// Time to take the next streaming piece off a pending reply, for replies of a few hundred
// characters up to megabytes: the cutter reads only up to its cut, so the figures should not grow
// with the pending text. The whole-text cutter is one pass, so its figures should grow linearly.
// Usage: ReaderChunkingBenchmark [repetitions, default 2000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Reader/ReaderChunker.h"
#include "Reader/ReaderStreamingChunker.h"

using namespace korvel;

namespace {

std::string reply(std::size_t bytes) {
    const std::string sentence = "A sentence of a streaming reply, with caf\u00e9 and 3.50 in it and no end yet ";
    std::string out;
    while (out.size() < bytes) out += sentence;
    return out;
}

template <class F>
double millisecondsPerCall(long repetitions, F call) {
    const auto start = std::chrono::steady_clock::now();
    for (long r = 0; r < repetitions; ++r) call();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
           static_cast<double>(repetitions);
}

}  // namespace

int main(int argc, char** argv) {
    const long repetitions = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2000;
    for (std::size_t bytes : {std::size_t{300}, std::size_t{4'000}, std::size_t{1'000'000}, std::size_t{8'000'000}}) {
        const std::string text = reply(bytes);
        std::size_t taken = 0;
        const double next = millisecondsPerCall(repetitions, [&] {
            if (auto piece = ReaderStreamingChunker::next(text, false, 800, 96)) taken += piece->raw.size();
        });
        const long chunkRepetitions = bytes > 100'000 ? 3 : repetitions;
        std::size_t chunks = 0;
        const double whole = millisecondsPerCall(chunkRepetitions, [&] { chunks += ReaderChunker::chunks(text, 800).size(); });
        std::printf("%9zu bytes: next %8.4f ms (%zu bytes taken), chunks %9.3f ms (%zu chunks)\n", text.size(), next,
                    taken / static_cast<std::size_t>(repetitions), whole, chunks / static_cast<std::size_t>(chunkRepetitions));
    }
    return 0;
}
