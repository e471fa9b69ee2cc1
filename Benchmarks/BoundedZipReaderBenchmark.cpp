// The bounded backup archive reader against the least work its jobs need, in one run:
// - inspect() of a worst-case directory (32 MiB, about 31,000 names of 64 components and 1,023
//   bytes that share their first 63 components) against one NFC + case-fold pass over the names;
// - streaming one deflate member against zlib inflate + CRC-32 of the same bytes.
// Usage: BoundedZipReaderBenchmark [member size in MiB, default 1024] [folder, default $TMPDIR or /tmp]
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Backup/KORVELBoundedBackupArchive.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/SystemUptime.h"

namespace {

using Clock = std::chrono::steady_clock;

// Appends the low bytes of value, least significant first, as ZIP stores its numbers: 0x04034b50
// in 4 bytes becomes 50 4B 03 04. Higher bytes are dropped, so the value must fit.
void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The stored field holds the data as written to the archive, while crc and expanded describe it
// before compression. The defaults describe an empty, uncompressed member.
struct Member {
    std::string name;
    std::string stored;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t expanded = 0;
};

// A plain archive of the members: local headers, data, central directory, end record.
void writeArchive(const std::filesystem::path& path, const std::vector<Member>& members) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string directory;
    // Where the next local header will start; after the loop, where the central directory starts.
    std::uint64_t offset = 0;
    for (const Member& m : members) {
        std::string local;
        // The fixed part of a local header is 30 bytes, followed by the name. Order and widths
        // must stay as they are, since readers find fields by position.
        put(local, 0x04034b50, 4);
        put(local, 20, 2);
        put(local, 0, 2);
        put(local, m.method, 2);
        // The time and the date, two bytes each, written as one zero.
        put(local, 0, 4);
        put(local, m.crc, 4);
        // Both sizes have four bytes here, so a member must stay below 4 GiB, stored and expanded.
        put(local, m.stored.size(), 4);
        put(local, m.expanded, 4);
        put(local, m.name.size(), 2);
        put(local, 0, 2);
        local += m.name;
        out.write(local.data(), static_cast<std::streamsize>(local.size()));
        out.write(m.stored.data(), static_cast<std::streamsize>(m.stored.size()));
        put(directory, 0x02014b50, 4);
        // The high byte 3 marks Unix as the maker, which gives the mode in the external attributes
        // its meaning; 20 stands for version 2.0.
        put(directory, (3 << 8) | 20, 2);
        put(directory, 20, 2);
        put(directory, 0, 2);
        put(directory, m.method, 2);
        put(directory, 0, 4);
        put(directory, m.crc, 4);
        put(directory, m.stored.size(), 4);
        put(directory, m.expanded, 4);
        put(directory, m.name.size(), 2);
        // Four empty two-byte fields: extra length, comment length, disk number and internal
        // attributes.
        put(directory, 0, 2);
        put(directory, 0, 2);
        put(directory, 0, 2);
        put(directory, 0, 2);
        // The Unix mode sits in the upper 16 bits: a regular file with permissions 644.
        put(directory, 0100644u << 16, 4);
        // Written before offset moves on, so it points at this member's own local header; the
        // first member gets 0.
        put(directory, offset, 4);
        directory += m.name;
        offset += local.size() + m.stored.size();
    }
    std::string end;
    put(end, 0x06054b50, 4);
    put(end, 0, 4);
    // The entry count has two bytes, so at most 65,535 members fit; the 31,000 names do.
    put(end, members.size(), 2);
    put(end, members.size(), 2);
    put(end, directory.size(), 4);
    put(end, offset, 4);
    put(end, 0, 2);
    out.write(directory.data(), static_cast<std::streamsize>(directory.size()));
    out.write(end.data(), static_cast<std::streamsize>(end.size()));
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Leaves the descriptor open for the caller to close once the reader is done. The pointer in out
// refers into keep, so keep must have spare capacity, or a later call would move the readers.
korvel::KORVELBoundedBackupArchive::Inspection inspectFile(const std::filesystem::path& path, int& fd, korvel::KORVELBoundedBackupArchive*& out,
                                                            std::vector<korvel::KORVELBoundedBackupArchive>& keep) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    korvel::KORVELBackupLimits limits;
    // The time limit is passed as a point on the uptime clock, counted from this opening, so each
    // reader gets its own span.
    keep.emplace_back(fd, limits, korvel::systemUptime() + limits.operationSeconds);
    out = &keep.back();
    return out->inspect();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path folder = argc > 2 ? argv[2] : (tmp ? tmp : "/tmp");

    // Worst-case directory: 63 shared components of 15 bytes, then a distinct 15-byte name.
    std::string shared;
    // Each component is 15 bytes and a slash, so the shared part is 63 × 16 = 1,008 bytes; the 15
    // bytes of the last name make 1,023.
    for (int k = 0; k < 63; ++k) {
        char component[32];
        std::snprintf(component, sizeof component, "Shared%02dFolder", k);  // 14 bytes
        shared += std::string(component) + "x/";
    }
    std::vector<Member> members;
    constexpr int names = 31000;
    members.reserve(names);
    for (int i = 0; i < names; ++i) {
        char last[32];
        std::snprintf(last, sizeof last, "File%011d", i);
        Member m;
        m.name = shared + last;
        m.crc = 0;
        members.push_back(std::move(m));
    }
    const std::filesystem::path directoryArchive = folder / "korvel-zip-directory-benchmark.zip";
    writeArchive(directoryArchive, members);

    std::vector<korvel::KORVELBoundedBackupArchive> readers;
    // Room for both readers up front, so adding the second does not move the first.
    readers.reserve(2);
    int directoryFD = -1;
    korvel::KORVELBoundedBackupArchive* reader = nullptr;
    auto start = Clock::now();
    const auto inspection = inspectFile(directoryArchive, directoryFD, reader, readers);
    const double inspectSeconds = seconds(start);

    start = Clock::now();
    std::size_t foldedBytes = 0;
    // The folded size is summed and printed so that the pass has a result that is used.
    for (const Member& m : members) foldedBytes += korvel::unicode::caseFolded(korvel::unicode::nfc(m.name)).size();
    const double foldSeconds = seconds(start);
    std::printf("inspect of %zu names of %zu bytes: %.3f s; one NFC + fold pass: %.3f s (%zu bytes); ratio %.2f (bound 4)\n",
                inspection.entries.size(), members.front().name.size(), inspectSeconds, foldSeconds, foldedBytes, inspectSeconds / foldSeconds);
    ::close(directoryFD);
    std::filesystem::remove(directoryArchive);

    // One deflate member of text-like bytes that change from block to block.
    std::string block(1 << 20, '\0');
    z_stream z{};
    // Negative window bits give raw deflate without zlib's header and trailer, the form a ZIP
    // member of method 8 holds.
    deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Member big;
    big.name = "Big/member.bin";
    big.method = 8;
    big.expanded = static_cast<std::uint64_t>(mebibytes) << 20;
    big.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    std::string chunk(1 << 16, '\0');
    for (std::size_t b = 0; b < mebibytes; ++b) {
        // Letters from a to w; the block number and each 512-byte stretch shift the pattern. In
        // block 0, index 1 gives 7, an h; in block 1, index 0 gives 13, an n.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + ((i * 7 + b * 13 + (i >> 9)) % 23));
        big.crc = static_cast<std::uint32_t>(crc32(big.crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size())));
        z.next_in = reinterpret_cast<Bytef*>(block.data());
        z.avail_in = static_cast<uInt>(block.size());
        // Only the last block finishes the stream; the earlier ones let deflate keep input back
        // for better matches.
        const int flush = b + 1 == mebibytes ? Z_FINISH : Z_NO_FLUSH;
        // A completely filled chunk may mean more output is waiting, so deflate is called again
        // until it leaves room.
        do {
            z.next_out = reinterpret_cast<Bytef*>(chunk.data());
            z.avail_out = static_cast<uInt>(chunk.size());
            deflate(&z, flush);
            big.stored.append(chunk.data(), chunk.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    const std::filesystem::path memberArchive = folder / "korvel-zip-member-benchmark.zip";
    writeArchive(memberArchive, {big});

    int memberFD = -1;
    const auto memberInspection = inspectFile(memberArchive, memberFD, reader, readers);
    std::uint64_t streamed = 0;
    // The clock starts after the inspection, so the figure covers streaming alone.
    start = Clock::now();
    reader->stream(memberInspection.entries.at(0), [&](std::string_view bytes) { streamed += bytes.size(); });
    const double streamSeconds = seconds(start);
    ::close(memberFD);

    // The same bytes through zlib alone, from memory, with the reader's buffer sizes.
    start = Clock::now();
    z_stream inflater{};
    inflateInit2(&inflater, -15);
    inflater.next_in = reinterpret_cast<Bytef*>(big.stored.data());
    inflater.avail_in = static_cast<uInt>(big.stored.size());
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    int status = Z_OK;
    // Z_STREAM_END is the normal way out; an error also ends the loop, and the CRC comparison
    // below then shows it.
    while (status == Z_OK) {
        inflater.next_out = reinterpret_cast<Bytef*>(chunk.data());
        inflater.avail_out = static_cast<uInt>(chunk.size());
        status = inflate(&inflater, Z_NO_FLUSH);
        // The last chunk is usually part full, so just the bytes inflate produced are added.
        crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size() - inflater.avail_out)));
    }
    inflateEnd(&inflater);
    const double zlibSeconds = seconds(start);
    // The zlib pass is checked by its CRC and the reader by its byte count; if either differs,
    // MISMATCH is added to the line.
    std::printf("stream of %zu MiB deflate (%zu MiB stored): %.3f s; zlib inflate + CRC-32: %.3f s; ratio %.2f (bound 1.2)%s\n", mebibytes,
                big.stored.size() >> 20, streamSeconds, zlibSeconds, streamSeconds / zlibSeconds,
                crc == big.crc && streamed == big.expanded ? "" : " MISMATCH");
    std::filesystem::remove(memberArchive);
    return 0;
}
