#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel::test {

// One member of a hand-built ZIP archive. Unset fields take the values an honest writer would
// store; every field can be set to a lie.
struct TestZipMember {
    std::string name;  // the stored name bytes
    std::string data;  // the expanded bytes
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t externalAttributes = 0100644u << 16;
    std::optional<std::uint32_t> crc;
    std::optional<std::uint64_t> expandedBytes;
    // The stored member data; default: `data`, deflated for method 8.
    std::optional<std::string> storedData;
    std::string centralExtra;
    std::string localExtra;
    std::uint16_t disk = 0;
    // Local header values unlike the central ones.
    std::optional<std::string> localName;
    std::optional<std::uint16_t> localFlags;
    std::optional<std::uint16_t> localMethod;
    std::optional<std::uint32_t> localCRC;
    std::optional<std::uint32_t> localCompressedBytes;
    std::optional<std::uint32_t> localExpandedBytes;
    // Points the central entry at another local header (an offset in the archive) and writes no
    // local record of its own.
    std::optional<std::uint64_t> sharedLocalOffset;
    // Write every size and offset as a saturated value with a ZIP64 extra.
    bool zip64 = false;
};

// A plain file member.
inline TestZipMember zipMember(std::string name, std::string data) {
    TestZipMember member;
    member.name = std::move(name);
    member.data = std::move(data);
    return member;
}

struct TestZipArchive {
    std::vector<TestZipMember> members;
    std::uint16_t endDisk = 0;
    // Saturates the end record's counts and writes no ZIP64 records.
    bool saturatedCountsWithoutLocator = false;
    // Writes ZIP64 end records and a locator.
    bool zip64End = false;
    std::string prefix;  // bytes before the first member
    std::string trailing;  // bytes after the end record

    std::string build() const;
    // The offset at which the i-th member's local header was written by the last build.
    mutable std::vector<std::uint64_t> localOffsets;
};

// Raw deflate of `bytes` (window bits -15).
std::string rawDeflate(const std::string& bytes);
std::uint32_t crc32Of(const std::string& bytes);

}  // namespace korvel::test
