#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Backup/KORVELBackupRecords.h"

namespace korvel {

// A strict reader of the ZIP archives the backup engine writes and restores. `inspect()` proves
// the whole structure (end records, ZIP64, every central entry against its local header, member
// ranges that never overlap, safe and unique paths, plain files and folders only) before any
// member is read; members are then streamed in bounded chunks and checked against their size
// and CRC-32. Only the stored and raw deflate methods are accepted. Every count, size and offset
// is held against `limits` before memory is spent.
//
// One operation owns a value on one thread. It reads the descriptor with pread and never owns
// it: the caller opens the archive, keeps it open for the value's life and closes it. Entries
// given to `stream` and `extract` must come from `inspect()` of the same value. Every step tests
// `stop` (CancellationError) and a deadline on the uptime clock that moves forward whenever a
// read or a delivery makes progress (deadlineExceeded).
class KORVELBoundedBackupArchive final {
public:
    struct Entry {
        // The decoded name, without the trailing "/" of a folder.
        std::string path;
        bool directory = false;
        // 0 stored, 8 deflate.
        std::uint16_t method = 0;
        std::uint32_t crc = 0;
        std::uint64_t compressedBytes = 0;
        std::uint64_t expandedBytes = 0;
        // Where the member's data starts, past its local header.
        std::uint64_t dataOffset = 0;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    struct Inspection {
        // In central-directory order.
        std::vector<Entry> entries;
        std::uint64_t expandedBytes = 0;
    };

    // Receives expanded bytes in order; they are unverified until `stream` returns. May throw.
    using Receiver = std::function<void(std::string_view)>;

    // Measures the file. Throws limitExceeded "Compressed archive" above `limits.archiveBytes`,
    // unsupportedArchive "Not a ZIP archive." for 21 bytes or fewer, std::system_error when the
    // descriptor cannot be measured.
    KORVELBoundedBackupArchive(int descriptor, KORVELBackupLimits limits, double deadline, std::stop_token stop = {});

    std::uint64_t archiveBytes() const { return archiveBytes_; }
    const KORVELBackupLimits& limits() const { return limits_; }

    // The structural proof; the first failing check names the error (KORVELBackupError, or
    // std::system_error from the descriptor).
    Inspection inspect();

    // Delivers one member's expanded bytes in chunks of at most 1 MiB (stored) or 64 KiB
    // (deflate), then checks their count and CRC-32 (integrityFailure with the path). More bytes
    // than the entry declares fail with limitExceeded "Byte count" before they are delivered.
    void stream(const Entry& entry, const Receiver& receive);

    // Writes the members below `destination`, creating only through descriptors beneath it and
    // never following a link: folders 0700 one component at a time (an existing folder is kept),
    // files 0600 and exclusive (an existing item gives integrityFailure with the path).
    // `progress` gets the running total of bytes written over the call. Files written before a
    // failure stay for the caller to remove.
    void extract(const std::vector<Entry>& entries, const std::filesystem::path& destination,
                 const std::function<void(std::uint64_t)>& progress);

private:
    std::string read(std::uint64_t offset, std::uint64_t count);
    void checkProgress() const;
    void moveDeadline();
    double window() const;

    int descriptor_;
    KORVELBackupLimits limits_;
    double deadline_;
    std::uint64_t archiveBytes_ = 0;
    std::stop_token stop_;
    double workingDeadline_ = 0;
};

}  // namespace korvel
