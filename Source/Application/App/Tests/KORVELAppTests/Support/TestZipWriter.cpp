/*
 * Assembles a ZIP archive in memory, byte by byte, from a list of member descriptions. `build`
 * makes one pass over the members, appending local records to the output while collecting central
 * entries in a second buffer, since the directory has to follow the local records and refer back
 * to their offsets. The end records come last because they need the directory's offset and size.
 * Values a member leaves unset are derived from its data through `crc32Of` and `rawDeflate`;
 * values it sets are written without checking them against the data.
 */
#include "Support/TestZipWriter.h"

#include <zlib.h>

#include <stdexcept>

namespace korvel::test {

namespace {

// Appends the lowest `bytes` bytes of `value`, least significant first, as ZIP stores its numbers:
// 0x04034b50 in 4 bytes becomes 50 4B 03 04. Higher bits are dropped, so 0x12345 in 2 bytes
// becomes 45 23.
void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::uint32_t crc32Of(const std::string& bytes) {
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string rawDeflate(const std::string& bytes) {
    z_stream z{};
    // Negative window bits leave out the zlib header and checksum, which is the form a ZIP member
    // of method 8 holds.
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    // Room for the worst case, so that one Z_FINISH call can end the stream; the string is cut to
    // the real length afterwards.
    std::string out(deflateBound(&z, bytes.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string TestZipArchive::build() const {
    std::string out = prefix;
    std::string directory;
    // The offsets describe the latest build only; without this a second call would append to the
    // first call's list.
    localOffsets.clear();
    for (const TestZipMember& m : members) {
        const std::string stored = m.storedData ? *m.storedData : (m.method == 8 ? rawDeflate(m.data) : m.data);
        // The checksum and expanded size come from `data`, even when `storedData` replaces the
        // bytes actually written.
        const std::uint32_t crc = m.crc.value_or(crc32Of(m.data));
        const std::uint64_t expanded = m.expandedBytes.value_or(m.data.size());
        const std::uint64_t offset = m.sharedLocalOffset.value_or(out.size());
        localOffsets.push_back(offset);
        std::string zip64Local;
        std::string zip64Central;
        if (m.zip64) {
            put(zip64Local, 1, 2);
            // The extra's length counts only the values after it: two 8-byte sizes make 16 here,
            // and the central extra adds the 8-byte offset for 24.
            put(zip64Local, 16, 2);
            put(zip64Local, expanded, 8);
            put(zip64Local, stored.size(), 8);
            put(zip64Central, 1, 2);
            put(zip64Central, 24, 2);
            put(zip64Central, expanded, 8);
            put(zip64Central, stored.size(), 8);
            put(zip64Central, offset, 8);
        }
        if (!m.sharedLocalOffset) {
            const std::string localName = m.localName.value_or(m.name);
            const std::string localExtra = zip64Local + m.localExtra;
            put(out, 0x04034b50, 4);
            put(out, 20, 2);
            put(out, m.localFlags.value_or(m.flags), 2);
            put(out, m.localMethod.value_or(m.method), 2);
            put(out, 0, 4);  // time and date
            put(out, m.localCRC.value_or(crc), 4);
            // An explicit local value wins even over the ZIP64 saturation.
            put(out, m.localCompressedBytes.value_or(m.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(stored.size())), 4);
            put(out, m.localExpandedBytes.value_or(m.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(expanded)), 4);
            put(out, localName.size(), 2);
            put(out, localExtra.size(), 2);
            out += localName;
            out += localExtra;
            out += stored;
        }
        const std::string centralExtra = zip64Central + m.centralExtra;
        put(directory, 0x02014b50, 4);
        // With Unix as the maker, the upper 16 bits of `externalAttributes` are read as the file
        // mode, such as 0100644.
        put(directory, (3 << 8) | 20, 2);  // made by Unix
        put(directory, 20, 2);
        put(directory, m.flags, 2);
        put(directory, m.method, 2);
        put(directory, 0, 4);
        put(directory, crc, 4);
        put(directory, m.zip64 ? 0xFFFFFFFF : stored.size(), 4);
        put(directory, m.zip64 ? 0xFFFFFFFF : expanded, 4);
        put(directory, m.name.size(), 2);
        put(directory, centralExtra.size(), 2);
        put(directory, 0, 2);  // comment
        put(directory, m.disk, 2);
        put(directory, 0, 2);  // internal attributes
        put(directory, m.externalAttributes, 4);
        put(directory, m.zip64 ? 0xFFFFFFFF : offset, 4);
        directory += m.name;
        directory += centralExtra;
    }
    // Counts the prefix too. A 10-byte prefix and one stored member "a" holding "hi" give 10 + 30
    // + 1 + 2 = 43, with the member's own offset at 10.
    const std::uint64_t directoryOffset = out.size();
    out += directory;
    const std::uint64_t count = members.size();
    if (zip64End) {
        const std::uint64_t recordOffset = out.size();
        put(out, 0x06064b50, 4);
        // The record's size leaves out its signature and this field: 56 - 12 = 44.
        put(out, 44, 8);
        put(out, 45, 2);
        put(out, 45, 2);
        put(out, 0, 4);
        put(out, 0, 4);
        put(out, count, 8);
        put(out, count, 8);
        put(out, directory.size(), 8);
        put(out, directoryOffset, 8);
        put(out, 0x07064b50, 4);
        put(out, 0, 4);
        put(out, recordOffset, 8);
        put(out, 1, 4);
    }
    const bool saturated = zip64End || saturatedCountsWithoutLocator;
    put(out, 0x06054b50, 4);
    put(out, endDisk, 2);
    put(out, 0, 2);
    put(out, saturated ? 0xFFFF : count, 2);
    put(out, saturated ? 0xFFFF : count, 2);
    put(out, saturated ? 0xFFFFFFFF : directory.size(), 4);
    put(out, saturated ? 0xFFFFFFFF : directoryOffset, 4);
    put(out, 0, 2);
    out += trailing;
    return out;
}

}  // namespace korvel::test
