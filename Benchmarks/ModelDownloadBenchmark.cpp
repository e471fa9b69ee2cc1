// Installation of a four-file model served from disk by a loopback HTTP server, against a floor
// measured in the same run on the same volume: the same bytes written to one file, flushed with
// fsync, dropped from the page cache and read back in 1 MiB blocks into SHA-256. Then a child
// installing the model is killed at half the bytes and a resumed installation must fetch exactly
// the bytes missing on disk.
//
// Usage: ModelDownloadBenchmark [model size in MiB, default 512] [folder, default $TMPDIR or /tmp]
// Limits: installation throughput at least 0.6 of the floor's; peak resident memory grows by at
// most 64 MiB during the installation. Exits 1 when a limit or a check fails.

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/LoopbackHTTPServer.h"
#include "LocalModels/ManagedModelInstallationCheck.h"
#include "LocalModels/ManagedModelInstaller.h"

namespace {

namespace fs = std::filesystem;
using namespace korvel;
using Clock = std::chrono::steady_clock;
using test::LoopbackHTTPServer;

constexpr std::size_t MiB = 1 << 20;
constexpr const char* modelID = "CM-bench";
// Together with modelID this forms the name of the staging folder that main inspects after the
// kill.
constexpr const char* revision = "0123456789abcdef0123456789abcdef01234567";

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// One MiB block of the deterministic byte stream at block number `index`.
void fillBlock(std::vector<char>& block, std::uint64_t index) {
    // A xorshift generator never leaves the state zero, so the xor with a constant keeps block 0
    // from being all zeros. The block depends on the index alone, which lets the floor file and
    // the served files hold the same bytes without sharing a buffer.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL ^ (index * 0xBF58476D1CE4E5B9ULL);
    // Each step writes eight bytes, so the block size must be a multiple of 8; callers pass blocks
    // of one MiB.
    for (std::size_t at = 0; at < block.size(); at += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        for (std::size_t b = 0; b < 8; ++b) block[at + b] = static_cast<char>(state >> (b * 8));
    }
}

// Loops because write may take only part of the buffer: if 700,000 of 1,048,576 bytes go out, the
// next call offers the remaining 348,576. An interrupted call is repeated, and other failures
// throw.
void writeAll(int fd, const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t put = ::write(fd, bytes, count);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw std::runtime_error("write failed");
        bytes += put;
        count -= static_cast<std::size_t>(put);
    }
}

// Peak resident memory (VmHWM) or current (VmRSS) in KiB.
std::uint64_t statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The field must start the line and is passed with its colon. The extra 1 skips the
        // separator after it, and parsing stops before the unit, so "VmHWM:" followed by a tab and
        // "5120 kB" gives 5120.
        if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::string(field).size() + 1, nullptr, 10);
    }
    return 0;
}

// Starts the peak again at the current resident size.
void resetPeakMemory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// readAndHash is a part of total, not an addition to it. The throughput limit uses total; the
// other figure is only printed.
struct Floor {
    double total = 0;  // write + fsync + drop + read and hash
    double readAndHash = 0;
};

Floor measureFloor(const fs::path& file, std::size_t blocks) {
    Floor floor;
    std::vector<char> block(MiB);
    const auto started = Clock::now();
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("the floor file cannot be created");
    for (std::size_t i = 0; i < blocks; ++i) {
        fillBlock(block, i);
        writeAll(out, block.data(), block.size());
    }
    ::fsync(out);
    ::posix_fadvise(out, 0, 0, POSIX_FADV_DONTNEED);
    ::close(out);

    // Dropping pages from the cache works only for clean ones, which is why the fsync comes before
    // it. Without that order this read could be served from memory and the floor would look faster
    // than the disk.
    const auto reading = Clock::now();
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    for (;;) {
        const ssize_t got = ::read(in, block.data(), block.size());
        if (got <= 0) break;
        EVP_DigestUpdate(context, block.data(), static_cast<std::size_t>(got));
    }
    // The digest itself is discarded; only the time spent computing it matters.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest.data(), &length);
    EVP_MD_CTX_free(context);
    ::close(in);
    floor.readAndHash = seconds(reading);
    floor.total = seconds(started);
    // Removed after both times are taken, so the deletion isn't part of the floor.
    fs::remove(file);
    return floor;
}

ManagedModelInstaller::InstallRequest installRequest(const CuratedModel& model, const fs::path& root) {
    ManagedModelInstaller::InstallRequest request;
    request.model = model;
    request.root = root;
    request.acknowledgementVersion = "2025-01";
    request.applicationVersion = "1.0";
    request.applicationBuild = "1";
    request.consent = {true, true};
    request.recordAcknowledgement = true;
    request.run = 1;
    return request;
}

// Blocks the calling thread until the installation ends. Both pools are created inside the call,
// which matters after the fork in main: a child process inherits only the forking thread, so pools
// made earlier would have no workers there. The installer is declared last and is therefore
// destroyed before the pools it uses.
void install(const CuratedModel& model, const fs::path& root, const std::string& base) {
    ThreadPool background{2};
    ThreadPool mainExecutor{1};
    ManagedModelInstaller::Options options;
    options.fixtureBaseURL = base;
    ManagedModelInstaller installer(background, mainExecutor, options);
    start(mainExecutor, installer.install(installRequest(model, root))).wait();
}

// Counts what an interrupted installation left on disk. A file that doesn't exist yet adds
// nothing, lstat keeps symbolic links out, and each file is capped at its declared size, so the
// result never exceeds the model's total.
std::int64_t stagedBytes(const CuratedModel& model, const fs::path& staging) {
    std::int64_t bytes = 0;
    for (const auto& file : model.files) {
        struct stat status{};
        if (::lstat((staging / file.path).c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            bytes += std::min<std::int64_t>(status.st_size, file.sizeBytes);
        }
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    const char* tmp = std::getenv("TMPDIR");
    // The process number keeps simultaneous runs apart and limits the clean-up to this run's own
    // folder. An empty TMPDIR counts as unset.
    const fs::path base = fs::path(argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp")) / ("korvel-download-benchmark-" + std::to_string(::getpid()));
    // Below 8 the eighth would round down to 0 and leave three of the four files empty. An
    // argument that isn't a number parses as 0 and also ends here.
    if (mebibytes < 8) {
        std::fprintf(stderr, "the model needs at least 8 MiB\n");
        return 2;
    }
    fs::remove_all(base);
    fs::create_directories(base / "served");
    const fs::path root = base / "data/Models";
    bool passed = true;

    try {
        // Four files of 1/8, 1/4, 3/8 and 1/4 of the model, so that half the bytes fall inside
        // the third file.
        const std::size_t eighth = mebibytes / 8;
        // The third file takes the remainder of the division: 515 MiB gives 64, 128, 195 and 128.
        // Half of that, 257.5, lies between 192, where the third file starts, and 387, where it
        // ends.
        const std::vector<std::size_t> blocksPerFile{eighth, 2 * eighth, mebibytes - 5 * eighth, 2 * eighth};
        CuratedModel model{modelID, "example/bench", "Benchmark Model", std::string(revision)};
        model.publisher = "Example";
        model.licence = "Apache-2.0";
        model.commercialUse = "Permitted";
        model.eligibility = CuratedModel::Eligibility::installableCandidate;
        LoopbackHTTPServer server;
        std::vector<char> block(MiB);
        // Runs on across the files, so that joined together they equal the stream written to the
        // floor file.
        std::uint64_t index = 0;
        for (std::size_t f = 0; f < blocksPerFile.size(); ++f) {
            const std::string name = "part-" + std::to_string(f + 1) + ".bin";
            const fs::path file = base / "served" / name;
            const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            SHA256 hash;
            for (std::size_t b = 0; b < blocksPerFile[f]; ++b) {
                fillBlock(block, index++);
                writeAll(out, block.data(), block.size());
                hash.update(block.data(), block.size());
            }
            ::close(out);
            model.files.push_back({name, static_cast<std::int64_t>(blocksPerFile[f] * MiB), hash.finalizeHex()});
            // Range requests must be honoured for the resumed installation to ask for the rest of
            // a partly stored file.
            server.route(std::string("/") + modelID + "/" + name, {.bodyFile = file, .honourRange = true});
        }
        const std::size_t totalBytes = mebibytes * MiB;
        const double megabytes = static_cast<double>(totalBytes) / 1e6;

        const Floor floor = measureFloor(base / "floor.bin", mebibytes);
        std::printf("floor (write, fsync, drop, read + SHA-256): %.0f MB/s\n", megabytes / floor.total);
        std::printf("floor read + SHA-256 alone:                 %.0f MB/s\n", megabytes / floor.readAndHash);

        // The installation, in this process.
        const std::uint64_t residentBefore = statusKiB("VmRSS:");
        // Without the reset the peak could still come from preparing the files or from the floor
        // measurement.
        resetPeakMemory();
        const auto started = Clock::now();
        install(model, root, server.url(""));
        const double installSeconds = seconds(started);
        const std::uint64_t peakAfter = statusKiB("VmHWM:");
        // The comparison guards the unsigned subtraction, which would wrap if the peak were below
        // the earlier reading. 51,200 KiB before and a peak of 92,160 KiB give 40 MiB.
        const double growthMiB = peakAfter > residentBefore ? static_cast<double>(peakAfter - residentBefore) / 1024.0 : 0.0;
        // Both times cover the same number of bytes, so the throughput ratio is the inverse ratio
        // of the times: a floor of 3 s and an installation of 4 s give 0.75.
        const double ratio = floor.total / installSeconds;
        std::printf("installation:                               %.0f MB/s (%.2f of the floor, limit 0.60)\n", megabytes / installSeconds, ratio);
        std::printf("peak resident growth:                       %.1f MiB (limit 64)\n", growthMiB);
        if (!isInstalled(model, root / modelID)) {
            std::printf("FAIL: the installed model does not check\n");
            passed = false;
        }
        if (ratio < 0.6) {
            std::printf("FAIL: installation below 0.6 of the floor\n");
            passed = false;
        }
        if (growthMiB > 64.0) {
            std::printf("FAIL: peak resident memory grew by more than 64 MiB\n");
            passed = false;
        }

        // A child killed at half the bytes, then a resumed installation here.
        fs::remove_all(root / modelID);
        const std::string heldPath = std::string("/") + modelID + "/" + model.files[2].path;
        // Turns half the model into an offset within the third file. For 512 MiB this is 256 - (64
        // + 128) = 64 MiB.
        const std::size_t halfInThird = totalBytes / 2 - (blocksPerFile[0] + blocksPerFile[1]) * MiB;
        server.route(heldPath, {.bodyFile = base / "served" / model.files[2].path, .honourRange = true, .holdAt = halfInThird});
        const pid_t child = ::fork();
        if (child < 0) throw std::runtime_error("fork failed");
        // The child must not run on into the parent's code, so exceptions end here and it leaves
        // through _exit, which neither flushes copied output buffers nor runs exit handlers. The
        // server's threads stay in the parent, which goes on serving the child.
        if (child == 0) {
            try {
                install(model, root, server.url(""));
            } catch (...) {
            }
            ::_exit(3);
        }
        const bool held = server.waitUntilHeld(heldPath, std::chrono::seconds(120));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // An exit with status 3 means the child's installation ended by itself before the kill, so
        // there would be no interrupted state to resume.
        if (!held || !WIFSIGNALED(status)) {
            std::printf("FAIL: the child did not reach half the bytes\n");
            return 1;
        }
        // The hold ends once the server sees the dead child's connection close.
        for (int i = 0; i < 2000 && server.peerCloses() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The same file without the hold, so that the resumed installation can read past the
        // halfway point. The wait before this lasts at most 2000 times 5 ms, or 10 s.
        server.route(heldPath, {.bodyFile = base / "served" / model.files[2].path, .honourRange = true});
        const fs::path staging = root / (".install-" + std::string(modelID) + "-" + revision);
        // Measured once the child is dead and before the resumed installation changes the folder.
        // Bytes that were sent to the child but never reached a file count as missing.
        const std::int64_t missing = static_cast<std::int64_t>(totalBytes) - stagedBytes(model, staging);
        // The server's counter runs over all requests, so the resumed share is the difference
        // between two readings. The first is taken after the wait for the child's connection to
        // close.
        const std::size_t sentBefore = server.bodyBytesSent();
        const auto resumed = Clock::now();
        install(model, root, server.url(""));
        const double resumeSeconds = seconds(resumed);
        const auto sentAfter = static_cast<std::int64_t>(server.bodyBytesSent() - sentBefore);
        std::printf("resume after a kill at half: %lld bytes missing on disk, %lld sent, %.2f s\n", static_cast<long long>(missing),
                    static_cast<long long>(sentAfter), resumeSeconds);
        // Fails in both directions: a larger number means that stored bytes were fetched again, a
        // smaller one that some missing bytes were not sent.
        if (sentAfter != missing) {
            std::printf("FAIL: the resumed installation sent other bytes than the missing ones\n");
            passed = false;
        }
        if (!isInstalled(model, root / modelID)) {
            std::printf("FAIL: the resumed model does not check\n");
            passed = false;
        }
    } catch (const std::exception& error) {
        std::printf("FAIL: %s\n", error.what());
        passed = false;
    }
    // Also reached after an exception. The server was local to the try block, so it's gone before
    // its files are deleted.
    fs::remove_all(base);
    std::printf("%s\n", passed ? "all limits met" : "a limit was missed");
    return passed ? 0 : 1;
}
