// A verified data backup against the archiver alone, in one run over the same attachments:
// - Z: /usr/bin/zip -r -q -X of the attachment tree by hand;
// - U: /usr/bin/unzip -q of Z's archive into a new folder;
// - T: createDataBackup (two hashes of every attachment, the archiver, the in-place proof);
// - V: validateDataBackup of T's archive (extraction through the bounded reader and the file
//   records' proof).
// Prints T/Z (bound 1.6) and V/U (bound 1.5) for each round, the best and the spread, and the
// peak resident growth of the engine's calls (bound 64 MiB).
// Usage: DataBackupBenchmark [rounds, default 3] [folder, default $TMPDIR or /tmp]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "Backup/KORVELArchiveBackupService.h"
#include "KORVELPlatform/SHA256.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int sessionCount = 30;
constexpr int attachmentsPerSession = 5;
constexpr std::size_t attachmentBytes = 2u << 20;  // 150 × 2 MiB = 300 MiB

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The status line `key` of /proc/self/status in KiB.
std::int64_t statusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::string(key).size());
    }
    return 0;
}

// Starts a new peak-resident measurement and returns the resident size it starts from.
std::int64_t resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusKiB("VmRSS:");
}

std::string attachmentBytesFor(int index, std::mt19937_64& random) {
    std::string bytes(attachmentBytes, '\0');
    if (index % 2 == 0) {
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const std::uint64_t value = random();
            std::memcpy(bytes.data() + i, &value, 8);
        }
    } else {
        static const std::string words = "the quick brown fox jumps over the lazy dog while notes and plans keep piling up ";
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = words[(i * 7 + i / 4096 + static_cast<std::size_t>(index)) % words.size()];
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace korvel;
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = fs::path(argc > 2 ? argv[2] : (tmp ? tmp : "/tmp")) / ("korvel-data-backup-benchmark-" + std::to_string(::getpid()));
    const fs::path storage = base / "Storage";
    fs::create_directories(storage);

    std::mt19937_64 random(42);
    std::vector<KORVELSession> sessions;
    for (int s = 0; s < sessionCount; ++s) {
        KORVELSession session;
        session.id = UUID::random();
        session.title = "Session " + std::to_string(s);
        for (int a = 0; a < attachmentsPerSession; ++a) {
            const int index = s * attachmentsPerSession + a;
            const std::string bytes = attachmentBytesFor(index, random);
            KORVELAcceptedAttachment attachment;
            attachment.id = UUID::random();
            attachment.displayName = "attachment-" + std::to_string(index) + (index % 2 == 0 ? ".bin" : ".txt");
            attachment.byteCount = static_cast<std::int64_t>(bytes.size());
            attachment.contentSHA256 = SHA256::hex(bytes);
            KORVELManagedAttachmentStorage::writeManagedCopy(storage, session.id, attachment.id, attachment.displayName, bytes);
            session.attachments.push_back(std::move(attachment));
        }
        sessions.push_back(std::move(session));
    }

    KORVELArchiveBackupService::Options options;
    options.applicationSupportRootOverride = storage;
    KORVELArchiveBackupService service(options);

    std::vector<double> backupRatios;
    std::vector<double> validationRatios;
    std::int64_t peakGrowthKiB = 0;
    bool ok = true;
    for (int round = 0; round < rounds; ++round) {
        const fs::path out = base / ("round-" + std::to_string(round));
        fs::create_directories(out);
        const fs::path handZip = out / "hand.zip";
        auto start = Clock::now();
        ok = shell("cd '" + storage.string() + "' && /usr/bin/zip -r -q -X '" + handZip.string() + "' Sessions") && ok;
        const double z = seconds(start);
        start = Clock::now();
        ok = shell("/usr/bin/unzip -q '" + handZip.string() + "' -d '" + (out / "unzipped").string() + "'") && ok;
        const double u = seconds(start);

        const fs::path archive = out / "backup.zip";
        std::int64_t startKiB = resetPeak();
        start = Clock::now();
        service.createDataBackup(archive, {false, true, false}, {}, {}, sessions, {});
        const double t = seconds(start);
        peakGrowthKiB = std::max(peakGrowthKiB, statusKiB("VmHWM:") - startKiB);

        startKiB = resetPeak();
        start = Clock::now();
        const KORVELValidatedDataBackup validated = service.validateDataBackup(archive, KORVELMaintenanceOperation::dataRestore, {});
        const double v = seconds(start);
        peakGrowthKiB = std::max(peakGrowthKiB, statusKiB("VmHWM:") - startKiB);
        fs::remove_all(validated.temporaryDirectory);

        backupRatios.push_back(t / z);
        validationRatios.push_back(v / u);
        std::printf("round %d: Z %.2f s, T %.2f s, T/Z %.2f; U %.2f s, V %.2f s, V/U %.2f\n", round + 1, z, t, t / z, u, v, v / u);
        fs::remove_all(out);
    }
    fs::remove_all(base);

    const auto [bestT, worstT] = std::minmax_element(backupRatios.begin(), backupRatios.end());
    const auto [bestV, worstV] = std::minmax_element(validationRatios.begin(), validationRatios.end());
    const bool within = *bestT <= 1.6 && *bestV <= 1.5 && peakGrowthKiB <= 64 * 1024;
    std::printf("T/Z best %.2f (spread %.2f–%.2f, bound 1.6); V/U best %.2f (spread %.2f–%.2f, bound 1.5); peak resident growth %.1f MiB "
                "(bound 64)%s\n",
                *bestT, *bestT, *worstT, *bestV, *bestV, *worstV, static_cast<double>(peakGrowthKiB) / 1024.0,
                within && ok ? "" : " OUT OF BOUNDS");
    return within && ok ? 0 : 1;
}
