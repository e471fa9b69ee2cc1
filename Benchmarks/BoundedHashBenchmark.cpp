// Throughput of bounded, uncached file hashing against sha256sum over the same file.
// Usage: BoundedHashBenchmark [size in MiB, default 1024] [folder, default $TMPDIR or /tmp]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KORVELCore/Attachments/KORVELBoundedFileHashSession.h"

int main(int argc, char** argv) {
    const std::size_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path folder = argc > 2 ? argv[2] : (tmp ? tmp : "/tmp");
    const std::filesystem::path file = folder / "korvel-hash-benchmark.bin";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        std::vector<char> block(1 << 20);
        // One patterned block of 1 MiB is built once and written repeatedly, so making the file
        // needs little memory at any size.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
        for (std::size_t i = 0; i < mebibytes; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // One MiB is 1.048576 decimal megabytes, so the default 1024 MiB counts as about 1073.7 MB in
    // both rates.
    const double megabytes = static_cast<double>(mebibytes) * 1.048576;

    const auto start = std::chrono::steady_clock::now();
    // The session is created inside the timed span, so its set-up counts, as the start of the
    // process does for sha256sum.
    korvel::KORVELBoundedFileHashSession session(folder, file.filename());
    // The call does the work and its result ends the loop, so the body is empty; the digest is
    // taken after the last chunk.
    while (session.readNextChunk()) {
    }
    const std::string digest = session.finalize();
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const auto toolStart = std::chrono::steady_clock::now();
    const std::string command = "sha256sum '" + file.string() + "' > /dev/null";
    const int status = std::system(command.c_str());
    const double tool = std::chrono::duration<double>(std::chrono::steady_clock::now() - toolStart).count();

    std::printf("bounded hashing: %.0f MB/s (%s)\n", megabytes / ours, digest.c_str());
    // A status other than 0 means the command did not succeed, so its time says nothing about
    // hashing and no rate is printed.
    if (status == 0) std::printf("sha256sum:       %.0f MB/s\n", megabytes / tool);
    std::filesystem::remove(file);
    return 0;
}
