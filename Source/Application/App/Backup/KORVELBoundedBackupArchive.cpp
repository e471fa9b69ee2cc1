/*
 * Reads ZIP archives through one descriptor under limits on size, count and time. inspect() finds
 * the end record, loads the central directory and checks each member against it, its local header
 * and the other members; the entries it returns carry the data offsets, sizes and checksums that
 * stream() relies on. extract() creates folders and files below a destination and fills them
 * through stream(). Reads use pread, so the descriptor's position does not matter. All stages
 * share one working deadline, which moves on whenever data is read or delivered.
 */
#include "Backup/KORVELBoundedBackupArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Backup/KORVELBackupPathPolicy.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/OpenBeneath.h"
#include "KORVELPlatform/Process/FileDescriptor.h"
#include "KORVELPlatform/SystemUptime.h"

namespace korvel {

namespace {

// Signatures are compared as little-endian numbers: the bytes 50 4B 03 04 on disk read as
// 0x04034b50.
constexpr std::uint32_t localHeaderSignature = 0x04034b50;
constexpr std::uint32_t centralHeaderSignature = 0x02014b50;
constexpr std::uint32_t endRecordSignature = 0x06054b50;
constexpr std::uint32_t zip64EndRecordSignature = 0x06064b50;
constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
constexpr std::uint64_t endRecordBytes = 22;
// The comment length is a 16-bit field, so the end record starts at most 22 + 65535 = 65557 bytes
// before the end of the file.
constexpr std::uint64_t longestTail = endRecordBytes + 65535;
constexpr std::uint64_t storedChunkBytes = 1 << 20;
constexpr std::size_t deflateChunkBytes = 1 << 16;
// Applies to the name's bytes as stored in the archive, before any decoding.
constexpr std::size_t longestStoredName = 1023;
constexpr std::size_t deepestPath = 64;

KORVELBackupError malformed() { return KORVELBackupError::invalidManifest("Malformed ZIP metadata or overlapping member data."); }
KORVELBackupError truncated() { return KORVELBackupError::invalidManifest("Truncated ZIP metadata."); }
KORVELBackupError byteCount() { return KORVELBackupError::limitExceeded("Byte count"); }

// Offsets and sizes come from the archive and may be near the 64-bit maximum; a sum that would
// wrap throws instead of passing later range checks as a small number.
std::uint64_t sum(std::uint64_t a, std::uint64_t b) {
    const auto total = checkedAdd(a, b);
    if (!total) throw byteCount();
    return *total;
}

// Little-endian fields of one buffer; a range past its end is Truncated.
class Fields {
public:
    explicit Fields(std::string_view bytes) : bytes_(bytes) {}

    // Tests the offset first, so the subtraction cannot wrap. With 30 bytes, offset 28 and count
    // 4, only 2 remain and the call throws.
    std::string_view part(std::uint64_t offset, std::uint64_t count) const {
        if (offset > bytes_.size() || count > bytes_.size() - offset) throw truncated();
        return bytes_.substr(offset, count);
    }
    std::uint64_t number(std::uint64_t offset, std::uint64_t count) const {
        const std::string_view field = part(offset, count);
        std::uint64_t value = 0;
        // Goes from the last byte to the first, shifting the value up each time: the bytes 34 12
        // give 0x1234.
        for (std::size_t i = field.size(); i-- > 0;) value = (value << 8) | static_cast<unsigned char>(field[i]);
        return value;
    }
    std::size_t size() const { return bytes_.size(); }

private:
    std::string_view bytes_;
};

// The data of the ZIP64 extra record (tag 1), or empty. A second one is Malformed.
std::string_view zip64Data(std::string_view extra) {
    const Fields fields(extra);
    std::optional<std::string_view> found;
    std::uint64_t offset = 0;
    // A record is a 2-byte tag, a 2-byte size and the data. One to three stray bytes at the end
    // cannot hold that header and throw Truncated.
    while (offset < extra.size()) {
        const std::uint64_t tag = fields.number(offset, 2);
        const std::uint64_t size = fields.number(offset + 2, 2);
        const std::string_view data = fields.part(offset + 4, size);
        if (tag == 1) {
            if (found) throw malformed();
            found = data;
        }
        offset += 4 + size;
    }
    // With no such record the view is empty, so a later attempt to take a ZIP64 value from it
    // throws Truncated.
    return found.value_or(std::string_view());
}

// Code page 437's upper half; the lower half is ASCII.
constexpr std::array<char16_t, 128> codePage437{
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Valid UTF-8 is kept whether or not the flag is set. Otherwise a set flag is an error, and
// without it the bytes are taken as code page 437, where 0x80 selects the first table element.
std::string decodedName(std::string_view stored, bool utf8Flag) {
    if (unicode::isValidUTF8(stored)) return std::string(stored);
    if (utf8Flag) throw KORVELBackupError::unsupportedArchive("Invalid ZIP filename encoding.");
    std::string text;
    text.reserve(stored.size() * 2);
    for (const char byte : stored) {
        const auto value = static_cast<unsigned char>(byte);
        unicode::appendUTF8(text, value < 0x80 ? char32_t{value} : char32_t{codePage437[value - 0x80]});
    }
    return text;
}

// Skips empty pieces, so "a//b" gives "a" and "b" and an empty path gives none. The pieces are
// views: the text behind `path` must outlive them.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) pieces.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// The distinct path prefixes of an archive, each known by its parent and its folded last
// component, so no prefix text is ever folded twice.
class PrefixIndex {
public:
    // `exactComponent` keeps the spelling that came first, and `foldedBytes` is the length of the
    // whole folded prefix with its separators.
    struct Node {
        std::uint64_t id = 0;
        std::string exactComponent;
        std::uint64_t foldedBytes = 0;
    };

    // The prefix below `parent` (0: the root) with this last component: the existing node, or a
    // new one when `isNew` is set.
    const Node& find(std::uint64_t parent, std::uint64_t parentBytes, std::string_view folded, std::string_view exact, bool& isNew) {
        // Looks up with a view, so a string is built only for a new prefix.
        if (const auto it = nodes_.find(KeyView{parent, folded}); it != nodes_.end()) {
            isNew = false;
            return it->second;
        }
        isNew = true;
        // Ids start at 1, leaving 0 for the root. For "a/bc", "a" gets 1 byte and "a/bc" gets 1 +
        // 1 + 2 = 4.
        Node node{nodes_.size() + 1, std::string(exact), (parent == 0 ? 0 : parentBytes + 1) + folded.size()};
        // References to unordered_map elements survive rehashing, so the caller may hold the node
        // while others are added.
        return nodes_.emplace(Key{parent, std::string(folded)}, std::move(node)).first->second;
    }

private:
    struct Key {
        std::uint64_t parent;
        std::string folded;
    };
    struct KeyView {
        std::uint64_t parent;
        std::string_view folded;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(const KeyView& key) const noexcept {
            return std::hash<std::string_view>()(key.folded) ^ (key.parent * 0x9E3779B97F4A7C15ULL);
        }
        // Goes through the view overload: a stored key and a view of the same content must hash
        // alike, or lookups would miss.
        std::size_t operator()(const Key& key) const noexcept { return (*this)(KeyView{key.parent, key.folded}); }
    };
    struct Equal {
        using is_transparent = void;
        static KeyView view(const Key& key) { return {key.parent, key.folded}; }
        static KeyView view(const KeyView& key) { return key; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept {
            const KeyView x = view(a);
            const KeyView y = view(b);
            return x.parent == y.parent && x.folded == y.folded;
        }
    };
    std::unordered_map<Key, Node, Hash, Equal> nodes_;
};

bool foldsTo(std::string_view folded, std::string_view expected) { return folded == expected; }

// Owns one zlib decoder and frees it on every exit from stream(), including exceptions. It cannot
// be copied, because two owners would end the same decoder.
class Inflater {
public:
    Inflater() {
        // Negative window bits select raw deflate, the form ZIP members use, without zlib header
        // or trailer; 15 allows the full 32 KiB window.
        if (inflateInit2(&stream_, -15) != Z_OK) throw KORVELBackupError::unsupportedArchive("The ZIP decoder could not initialize.");
    }
    ~Inflater() { inflateEnd(&stream_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    z_stream& stream() { return stream_; }

private:
    // Must start zeroed: null allocator fields make zlib use its own allocation functions.
    z_stream stream_{};
};

// The folder at `components` below `root`, made 0700 one component at a time; an existing folder
// is entered, a link or anything else on the way fails.
FileDescriptor beneathFolder(int root, const std::filesystem::path& rootPath, const std::vector<std::string_view>& pieces) {
    // Works on a duplicate, so the result is owned by the caller even when there are no pieces and
    // `root` itself stays open.
    FileDescriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 3));
    if (current.get() < 0) throw FileError("opened", rootPath, errno);
    std::filesystem::path reached = rootPath;
    for (const std::string_view piece : pieces) {
        const std::string name(piece);
        reached /= name;
        // EEXIST says only that the name is taken; the open that follows decides whether it is a
        // folder that may be entered.
        if (::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST) throw FileError("created", reached, errno);
        const int next = openBeneath(current.get(), name, O_PATH | O_DIRECTORY | O_CLOEXEC);
        // openBeneath gives the error as a negative number and not through errno, hence the sign
        // change.
        if (next < 0) throw FileError("opened", reached, -next);
        current = FileDescriptor(next);
    }
    return current;
}

}  // namespace

// Measures the archive once; later range checks use this size. The constructor takes no copy of
// the descriptor, so it must stay open while the object is used.
KORVELBoundedBackupArchive::KORVELBoundedBackupArchive(int descriptor, KORVELBackupLimits limits, double deadline, std::stop_token stop)
    : descriptor_(descriptor), limits_(limits), deadline_(deadline), stop_(std::move(stop)) {
    const off_t end = ::lseek(descriptor_, 0, SEEK_END);
    if (end < 0) throw std::system_error(errno, std::generic_category(), "The archive could not be measured");
    archiveBytes_ = static_cast<std::uint64_t>(end);
    if (archiveBytes_ > limits_.archiveBytes) throw KORVELBackupError::limitExceeded("Compressed archive");
    // The shortest ZIP archive is a lone end record of 22 bytes. The search in inspect() subtracts
    // that size and relies on this check.
    if (archiveBytes_ <= 21) throw KORVELBackupError::unsupportedArchive("Not a ZIP archive.");
    workingDeadline_ = deadline_;
}

// A negative limit counts as 0, which leaves no time at all after the next moveDeadline().
double KORVELBoundedBackupArchive::window() const { return limits_.operationSeconds >= 0 ? limits_.operationSeconds : 0; }

void KORVELBoundedBackupArchive::checkProgress() const {
    checkCancellation(stop_);
    // Written as a negated "less than", so a deadline that is not a number also counts as passed.
    if (!(systemUptime() < workingDeadline_)) throw KORVELBackupError::deadlineExceeded();
}

// Grants a new full window from now. The time limit therefore bounds a stretch without progress,
// not the length of the whole operation.
void KORVELBoundedBackupArchive::moveDeadline() { workingDeadline_ = systemUptime() + window(); }

std::string KORVELBoundedBackupArchive::read(std::uint64_t offset, std::uint64_t count) {
    checkProgress();
    const std::uint64_t end = sum(offset, count);
    // Checked before the buffer is allocated, so a forged length cannot ask for more memory than
    // the archive has bytes.
    if (end > archiveBytes_) throw malformed();
    std::string bytes(count, '\0');
    std::uint64_t got = 0;
    while (got < count) {
        const ssize_t n = ::pread(descriptor_, bytes.data() + got, count - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "The archive could not be read");
        }
        // End of file inside a range that was there when measured means the archive shrank; the
        // count check below reports it.
        if (n == 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    checkProgress();
    if (got < count) throw malformed();
    // An empty read is no progress and earns no extra time.
    if (count > 0) moveDeadline();
    return bytes;
}

KORVELBoundedBackupArchive::Inspection KORVELBoundedBackupArchive::inspect() {
    // Starts from the caller's deadline again, discarding extensions from earlier work; the first
    // successful read then moves it.
    workingDeadline_ = deadline_;
    checkProgress();

    const std::string head = read(0, 4);
    const std::uint64_t first = Fields(head).number(0, 4);
    // An archive without members begins directly with its end record, so both signatures are
    // accepted.
    if (first != endRecordSignature && first != localHeaderSignature) {
        throw KORVELBackupError::unsupportedArchive("Only ZIP archives are supported.");
    }

    // The end record: the last one whose comment ends exactly at the end of the file.
    const std::uint64_t tailBytes = std::min(archiveBytes_, longestTail);
    const std::uint64_t tailStart = archiveBytes_ - tailBytes;
    const std::string tail = read(tailStart, tailBytes);
    const Fields tailFields(tail);
    std::optional<std::uint64_t> endInTail;
    // Runs from the last possible position down to 0. The decrement inside the condition lets
    // position 0 be tried without the unsigned counter wrapping.
    for (std::uint64_t candidate = tailBytes - endRecordBytes + 1; candidate-- > 0;) {
        if (tailFields.number(candidate, 4) != endRecordSignature) continue;
        // The signature can also occur inside a comment, so the lengths must add up: in a 122-byte
        // tail with a 10-byte comment, the record is at 90, as 90 + 22 + 10 = 122.
        if (candidate + endRecordBytes + tailFields.number(candidate + 20, 2) == tailBytes) {
            endInTail = candidate;
            break;
        }
    }
    if (!endInTail) throw KORVELBackupError::unsupportedArchive("ZIP end record is missing or truncated.");
    const std::uint64_t endOffset = tailStart + *endInTail;
    const Fields end(std::string_view(tail).substr(*endInTail, endRecordBytes));
    // Both disk numbers must be 0, and the entry count for this disk must equal the total.
    if (end.number(4, 2) != 0 || end.number(6, 2) != 0 || end.number(8, 2) != end.number(10, 2)) {
        throw KORVELBackupError::unsupportedArchive("Multi-disk ZIP archives are unsupported.");
    }
    std::uint64_t entryCount = end.number(10, 2);
    std::uint64_t directoryBytes = end.number(12, 4);
    std::uint64_t directoryOffset = end.number(16, 4);
    std::uint64_t directoryEnd = endOffset;

    std::string locator;
    if (endOffset >= 20) locator = read(endOffset - 20, 20);
    const bool hasLocatorSignature = !locator.empty() && Fields(locator).number(0, 4) == zip64LocatorSignature;
    // ZIP64 records are used when their locator is present or when a classic field holds its
    // maximum, which means that the value did not fit there.
    if (hasLocatorSignature || entryCount == 0xFFFF || directoryBytes == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF) {
        if (endOffset < 20) throw malformed();
        const Fields locatorFields(locator);
        // The ZIP64 end record must lie on disk 0 of an archive with exactly one disk.
        if (!hasLocatorSignature || locatorFields.number(4, 4) != 0 || locatorFields.number(16, 4) != 1) {
            throw KORVELBackupError::unsupportedArchive("Invalid or multi-disk ZIP64 locator.");
        }
        const std::uint64_t recordOffset = locatorFields.number(8, 8);
        const std::string record = read(recordOffset, 56);
        const Fields recordFields(record);
        // The record's size field leaves out its first 12 bytes, so the fixed 56 bytes appear as
        // 44.
        if (recordFields.number(0, 4) != zip64EndRecordSignature || recordFields.number(4, 8) < 44) throw malformed();
        const std::uint64_t recordEnd = sum(sum(recordOffset, recordFields.number(4, 8)), 12);
        // Record, 20-byte locator and end record must follow each other without gaps. A record at
        // 1000 with size 44 ends at 1056, and the end record must then be at 1076.
        if (sum(recordEnd, 20) != endOffset) throw malformed();
        if (recordFields.number(16, 4) != 0 || recordFields.number(20, 4) != 0 || recordFields.number(24, 8) != recordFields.number(32, 8)) {
            throw malformed();
        }
        entryCount = recordFields.number(32, 8);
        directoryBytes = recordFields.number(40, 8);
        directoryOffset = recordFields.number(48, 8);
        // With ZIP64, the directory has to end where the ZIP64 record begins, not at the classic
        // end record.
        directoryEnd = recordOffset;
    }

    const auto directoryLimit = [] { return KORVELBackupError::limitExceeded("ZIP entry count or directory metadata"); };
    // The negative test comes first because the cast would turn a negative limit into a huge one.
    // A negative limit refuses even an empty archive.
    if (limits_.entryCount < 0 || (limits_.entryCount == 0 && entryCount != 0) || static_cast<std::uint64_t>(limits_.entryCount) < entryCount) {
        throw directoryLimit();
    }
    if (directoryBytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) || directoryBytes > limits_.directoryBytes) {
        throw directoryLimit();
    }
    // The directory must touch the record after it: offset 500 and 120 bytes require that record
    // at 620. Bytes hidden between them are refused.
    if (sum(directoryOffset, directoryBytes) != directoryEnd) throw malformed();
    const std::string directory = read(directoryOffset, directoryBytes);
    const Fields central(directory);

    Inspection inspection;
    // Reserved only after the count has passed its limit, which bounds the allocation.
    inspection.entries.reserve(entryCount);
    std::unordered_set<std::string> pathKeys;
    std::unordered_set<std::uint64_t> fileKeys;
    std::unordered_set<std::uint64_t> parentKeys;
    PrefixIndex prefixes;
    std::uint64_t prefixTotal = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    ranges.reserve(entryCount);
    std::uint64_t position = 0;

    for (std::uint64_t index = 0; index < entryCount; ++index) {
        checkProgress();
        if (central.number(position, 4) != centralHeaderSignature) throw malformed();
        const std::uint64_t flags = central.number(position + 8, 2);
        const std::uint64_t method = central.number(position + 10, 2);
        // The mask leaves flag bits 1, 2, 3 and 11: deflate options, data descriptor and UTF-8
        // name. Encryption, bit 0, is refused. The method can be only 0, stored, or 8, deflated.
        if ((flags & 0xF7F1) != 0 || (method & 0xFFF7) != 0) {
            throw KORVELBackupError::unsupportedArchive("Encrypted or unsupported ZIP compression.");
        }
        const std::uint64_t crc = central.number(position + 16, 4);
        std::uint64_t compressed = central.number(position + 20, 4);
        std::uint64_t expanded = central.number(position + 24, 4);
        const std::uint64_t nameLength = central.number(position + 28, 2);
        const std::uint64_t extraLength = central.number(position + 30, 2);
        const std::uint64_t commentLength = central.number(position + 32, 2);
        std::uint64_t disk = central.number(position + 34, 2);
        const std::uint64_t external = central.number(position + 38, 4);
        std::uint64_t localOffset = central.number(position + 42, 4);
        const std::string_view storedName = central.part(position + 46, nameLength);
        const std::string_view extra = central.part(position + 46 + nameLength, extraLength);
        (void)central.part(position + 46 + nameLength + extraLength, commentLength);

        const Fields zip64(zip64Data(extra));
        std::uint64_t taken = 0;
        // ZIP64 data holds values only for fields at their maximum, packed in the order of the
        // calls below. If just the compressed size and the offset are saturated, they take bytes 0
        // to 7 and 8 to 15. Reordering the calls would assign the wrong values.
        const auto take = [&](std::uint64_t& value, std::uint64_t saturated, std::uint64_t bytes) {
            if (value != saturated) return;
            value = zip64.number(taken, bytes);
            taken += bytes;
        };
        take(expanded, 0xFFFFFFFF, 8);
        take(compressed, 0xFFFFFFFF, 8);
        take(localOffset, 0xFFFFFFFF, 8);
        take(disk, 0xFFFF, 4);
        if (disk != 0) throw KORVELBackupError::unsupportedArchive("Multi-disk ZIP archives are unsupported.");

        const std::string name = decodedName(storedName, (flags & 0x800) != 0);
        // Runs on the decoded name, the one used for extraction, before anything is derived from
        // it.
        KORVELBackupPathPolicy::validate(name);

        const bool isDirectory = name.ends_with('/');
        // The upper half of the external attributes holds a Unix mode. Type 0 means none was
        // recorded; 0x4000 is a folder and 0x8000 a regular file, so symbolic links and devices
        // are refused.
        const std::uint64_t mode = external >> 16;
        const std::uint64_t fileType = mode & 0xF000;
        const bool dosDirectory = (external & 0x10) != 0;
        // Folders must expand to nothing. Files may have no execute bit and must not carry the DOS
        // folder attribute.
        const bool supported = isDirectory ? (fileType == 0 || fileType == 0x4000) && expanded == 0
                                           : (fileType == 0 || fileType == 0x8000) && (mode & 0111) == 0 && !dosDirectory;
        if (!supported) throw KORVELBackupError::unsupportedEntry(name);

        const std::string_view path = isDirectory ? std::string_view(name).substr(0, name.size() - 1) : std::string_view(name);
        const std::vector<std::string_view> pieces = components(path);
        if (storedName.size() > longestStoredName || pieces.size() > deepestPath) {
            throw KORVELBackupError::limitExceeded("ZIP path length or depth");
        }

        // Folded once; "/" survives composition and folding, so the folded text splits into the
        // folded components.
        const std::string key = unicode::caseFolded(unicode::nfc(path));
        // The final "/" is already gone, so "Docs/A" and "docs/a" clash, and so do a folder "x/"
        // and a file "x".
        if (!pathKeys.insert(key).second) throw KORVELBackupError::unsafePath(name);
        const std::vector<std::string_view> folded = components(key);
        // The loop below pairs folded and original pieces by index, so both lists need the same
        // length.
        if (folded.size() != pieces.size()) throw KORVELBackupError::unsafePath(name);
        std::uint64_t node = 0;
        std::uint64_t nodeBytes = 0;
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            bool isNew = false;
            const PrefixIndex::Node& found = prefixes.find(node, nodeBytes, folded[k], pieces[k], isNew);
            // A prefix must be spelled the same way throughout: after "Docs/a", the entry "docs/b"
            // is refused, as both would share a folder on a file system that ignores case.
            if (!isNew && found.exactComponent != pieces[k]) throw KORVELBackupError::unsafePath(name);
            if (isNew) {
                // Counts the full length of each distinct prefix: "a/b" and "a/c" add 1 + 3 + 3 =
                // 7 bytes. This bounds the cost of many deep paths.
                prefixTotal = sum(prefixTotal, found.foldedBytes);
                if (prefixTotal > limits_.directoryBytes) throw byteCount();
            }
            node = found.id;
            nodeBytes = found.foldedBytes;
            // Every component but the last is used as a folder; the check after the loop compares
            // these ids with those of files.
            if (k + 1 < pieces.size()) parentKeys.insert(node);
        }
        if (!isDirectory) fileKeys.insert(node);

        if (expanded > limits_.memberBytes) throw KORVELBackupError::limitExceeded("Expanded member");
        // Matched on folded names under whatever top folder, so "Manifest.JSON" cannot slip past
        // the smaller JSON bound.
        const bool isManifest = folded.size() == 2 && foldsTo(folded[1], "manifest.json");
        const bool isSettings = folded.size() == 3 && foldsTo(folded[1], "settings") && foldsTo(folded[2], "settings.json");
        // A data backup's manifest carries whole Sessions and has a bound of its own.
        const bool isDataManifest = isManifest && foldsTo(folded[0], "korvel-data-backup");
        if ((isManifest || isSettings) && expanded > (isDataManifest ? limits_.dataManifestBytes : limits_.jsonBytes)) {
            throw KORVELBackupError::limitExceeded("Manifest or settings JSON");
        }
        // Adds up the declared sizes, so an archive that is too large is refused before anything
        // is decompressed.
        inspection.expandedBytes = sum(inspection.expandedBytes, expanded);
        if (inspection.expandedBytes > limits_.expandedBytes) throw byteCount();
        if (method == 0 && compressed != expanded) throw malformed();

        const std::string local = read(localOffset, 30);
        const Fields localFields(local);
        // The directory and the member's own header must agree, since the checks above saw only
        // the directory.
        if (localFields.number(0, 4) != localHeaderSignature || localFields.number(6, 2) != flags || localFields.number(8, 2) != method) {
            throw malformed();
        }
        const std::uint64_t localNameLength = localFields.number(26, 2);
        const std::uint64_t localExtraLength = localFields.number(28, 2);
        const std::uint64_t localHeaderEnd = sum(localOffset, 30);
        const std::string localVariable = read(localHeaderEnd, localNameLength + localExtraLength);
        // Compares the stored bytes, not the decoded text, so the header cannot carry a different
        // name.
        if (std::string_view(localVariable).substr(0, localNameLength) != storedName) throw malformed();
        // With bit 3 set, sizes and checksum follow the data and the header need not hold them.
        // stream() still checks the output against the directory's values.
        if ((flags & 0x8) == 0) {
            std::uint64_t localCompressed = localFields.number(18, 4);
            std::uint64_t localExpanded = localFields.number(22, 4);
            const Fields localZip64(zip64Data(std::string_view(localVariable).substr(localNameLength)));
            std::uint64_t localTaken = 0;
            // The expanded size comes first in the ZIP64 data, as in the directory.
            for (std::uint64_t* value : {&localExpanded, &localCompressed}) {
                if (*value != 0xFFFFFFFF) continue;
                *value = localZip64.number(localTaken, 8);
                localTaken += 8;
            }
            if (localCompressed != compressed || localExpanded != expanded || localFields.number(14, 4) != crc) throw malformed();
        }
        const std::uint64_t dataOffset = sum(localHeaderEnd, localNameLength + localExtraLength);
        const std::uint64_t dataEnd = sum(dataOffset, compressed);
        if (dataEnd > directoryOffset) throw malformed();

        // The range runs from the local header to the end of the data; a trailing data descriptor
        // is not part of it.
        ranges.emplace_back(localOffset, dataEnd);
        inspection.entries.push_back(Entry{std::string(path), isDirectory, static_cast<std::uint16_t>(method),
                                           static_cast<std::uint32_t>(crc), compressed, expanded, dataOffset});
        position += 46 + nameLength + extraLength + commentLength;
    }

    // The records must fill the directory exactly; leftover bytes after the last one are refused.
    if (position != directoryBytes) throw malformed();
    // Finds a file that is also used as a folder, such as "a" beside "a/b". Done after the loop,
    // so the order of the entries makes no difference.
    for (const std::uint64_t parent : parentKeys) {
        if (fileKeys.contains(parent)) throw malformed();
    }
    // Once sorted by start, comparing neighbours is enough. Ranges 0 to 80 and 80 to 200 may
    // touch; a second one starting at 70 is an overlap.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first < ranges[i - 1].second) throw malformed();
    }
    return inspection;
}

// Hands the member's expanded bytes to `receive` in order and piece by piece. Size and checksum
// are known only at the end, so a receiver may already have taken data when this throws and must
// then discard it.
void KORVELBoundedBackupArchive::stream(const Entry& entry, const Receiver& receive) {
    moveDeadline();
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    std::uint64_t produced = 0;
    checkProgress();
    std::uint64_t offset = entry.dataOffset;
    std::uint64_t remaining = entry.compressedBytes;
    // Output may not exceed the declared size, so a member that expands further is stopped early
    // and not after filling the disk.
    const std::uint64_t bound = std::min(limits_.memberBytes, entry.expandedBytes);
    const auto integrity = [&entry] { return KORVELBackupError::integrityFailure(entry.path); };

    // Fills the buffer up to `most` or what remains of the member, and advances the shared
    // `offset` and `remaining`. It never reads into the next member.
    const auto readChunk = [&](char* into, std::uint64_t most) -> std::uint64_t {
        checkProgress();
        const std::uint64_t wanted = std::min(most, remaining);
        std::uint64_t got = 0;
        while (got < wanted) {
            const ssize_t n = ::pread(descriptor_, into + got, wanted - got, static_cast<off_t>(offset + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "The archive could not be read");
            }
            if (n == 0) break;
            got += static_cast<std::uint64_t>(n);
        }
        checkProgress();
        if (got < wanted) throw malformed();
        offset += got;
        remaining -= got;
        moveDeadline();
        return got;
    };
    const auto deliver = [&](const char* bytes, std::uint64_t count) {
        checkProgress();
        const auto total = checkedAdd(produced, count);
        // Checked before the bytes are passed on, so the receiver sees none beyond the bound.
        if (!total || *total > bound) throw byteCount();
        produced = *total;
        crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(bytes), static_cast<uInt>(count)));
        receive(std::string_view(bytes, count));
        checkProgress();
        moveDeadline();
    };

    if (entry.method == 0) {
        // At least 1 byte and at most 1 MiB: a 10-byte member gets a 10-byte buffer.
        std::vector<char> chunk(std::min(storedChunkBytes, std::max<std::uint64_t>(remaining, 1)));
        while (remaining > 0) {
            const std::uint64_t count = readChunk(chunk.data(), chunk.size());
            deliver(chunk.data(), count);
        }
    } else {
        Inflater inflater;
        z_stream& z = inflater.stream();
        std::vector<char> input(deflateChunkBytes);
        std::vector<char> output(deflateChunkBytes);
        bool ended = false;
        while (!ended) {
            // The decoder wants more input but the member has none left, so the data was cut off.
            // A deflated member of 0 bytes ends here too.
            if (remaining == 0) throw integrity();
            const std::uint64_t count = readChunk(input.data(), input.size());
            z.next_in = reinterpret_cast<Bytef*>(input.data());
            z.avail_in = static_cast<uInt>(count);
            for (;;) {
                checkProgress();
                const uInt inputBefore = z.avail_in;
                z.next_out = reinterpret_cast<Bytef*>(output.data());
                z.avail_out = static_cast<uInt>(output.size());
                const int status = inflate(&z, Z_NO_FLUSH);
                const std::uint64_t made = output.size() - z.avail_out;
                if (made > 0) deliver(output.data(), made);
                if (status == Z_STREAM_END) {
                    // The deflate stream must end on the member's last byte; anything after it is
                    // refused.
                    if (z.avail_in != 0 || remaining != 0) throw integrity();
                    ended = true;
                    break;
                }
                // No progress was possible. That is normal only when the previous call used up the
                // input and exactly filled the output; then the next chunk is read.
                if (status == Z_BUF_ERROR) {
                    if (inputBefore != 0 || made != 0) throw integrity();
                    break;
                }
                if (status != Z_OK) throw integrity();
                // Success without consuming or producing anything would repeat forever.
                if (made == 0 && z.avail_in == inputBefore) throw integrity();
                // Free output space shows that nothing is pending, so new input is needed. A full
                // buffer may hide more output, so inflate is called again first.
                if (z.avail_in == 0 && z.avail_out != 0) break;
            }
        }
    }

    checkProgress();
    // Both comparisons use the directory's values, which inspect() put into the entry.
    if (produced != entry.expandedBytes || crc != entry.crc) throw integrity();
}

void KORVELBoundedBackupArchive::extract(const std::vector<Entry>& entries, const std::filesystem::path& destination,
                                         const std::function<void(std::uint64_t)>& progress) {
    // Folders and files are opened relative to this handle, so replacing the destination path
    // during extraction does not redirect them.
    const FileDescriptor root(::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) throw FileError("opened", destination, errno);
    std::uint64_t written = 0;
    for (const Entry& entry : entries) {
        checkCancellation(stop_);
        std::vector<std::string_view> pieces = components(entry.path);
        if (pieces.empty()) throw KORVELBackupError::unsafePath(entry.path);
        const std::string filename = entry.directory ? std::string() : std::string(pieces.back());
        // For a file, only the components before its name are folders to create.
        if (!entry.directory) pieces.pop_back();
        const FileDescriptor folder = beneathFolder(root.get(), destination, pieces);

        FileDescriptor file;
        if (!entry.directory) {
            // O_EXCL refuses a name that already exists, so nothing is overwritten or written
            // through a link; mode 0600 leaves the file to its owner.
            const int fd = openBeneath(folder.get(), filename, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) throw KORVELBackupError::integrityFailure(entry.path);
            file = FileDescriptor(fd);
        }
        const std::filesystem::path target = destination / entry.path;
        // Folders go through here as well, which checks their data. They declare 0 bytes, so the
        // receiver is not called and the unopened `file` is not written to.
        stream(entry, [&](std::string_view bytes) {
            const auto total = checkedAdd(written, static_cast<std::uint64_t>(bytes.size()));
            // `written` runs across all entries, so the bound holds for the whole extraction, and
            // progress reports the same running total.
            if (!total || *total > limits_.expandedBytes) throw byteCount();
            written = *total;
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    throw FileError("saved", target, errno);
                }
                done += static_cast<std::size_t>(n);
            }
            if (progress) progress(written);
        });
        // Closed explicitly so that a late write error is reported; release() prevents a second
        // close by the destructor.
        if (!entry.directory && ::close(file.release()) != 0) throw FileError("saved", target, errno);
    }
}

}  // namespace korvel
