/*
 * Reads memory totals, cgroup memory limits and memory pressure from the text files the Linux
 * kernel exposes. findCgroupMemoryController locates the process's cgroup once; its result then
 * goes either to readCgroupMemoryLimit, which opens the files anew on each call, or to
 * OpenCgroupMemoryFiles, which keeps them open. Both feed limitFromFiles through a reader
 * callback, so the limit rules exist in one place. Failures travel as errno values, with EINVAL
 * standing for text that does not parse. Paths are resolved under a caller-given root, so another
 * folder tree can take the place of the live system.
 */
#include "KORVELPlatform/LinuxMemoryFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <array>
#include <utility>
#include <vector>

#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

// Joining an absolute path would discard `root`, so the leading slash is dropped first: "/r" and
// "/sys/fs" give "/r/sys/fs".
fs::path underRoot(const fs::path& root, const fs::path& absolute) { return root / absolute.relative_path(); }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

// The whole trimmed text must be one number that fits: "4096\n" gives 4096, while "", "-1", "12
// kB" and anything above 64 bits give nothing.
std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    text = trimmed(text);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Visits empty lines too, but a final newline adds no extra one: "a\n\nb\n" visits "a", "" and
// "b". The visitor cannot stop the walk, so callers that want the first match check for it
// themselves.
template <class Visit>
void forEachLine(std::string_view text, Visit&& visit) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        visit(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// Runs of spaces count as one separator, so no field is empty. The fields are views into `line`
// and last only as long as its text.
std::vector<std::string_view> splitSpaces(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start < line.size()) {
        while (start < line.size() && line[start] == ' ') ++start;
        if (start >= line.size()) break;
        auto end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        fields.push_back(line.substr(start, end - start));
        start = end;
    }
    return fields;
}

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescapeMountField(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three characters must follow the backslash; otherwise it is copied as it stands. For
        // "\040" the sum is 0*64 + 4*8 + 0 = 32, a space.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const auto digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos) {
                out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
                // Together with the loop's own step this passes all four characters of the escape.
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// Compares whole items, so "memory" is not found in "cpu,memory2". An empty list holds one empty
// item.
bool listContains(std::string_view list, std::string_view item, char separator) {
    while (true) {
        const auto end = list.find(separator);
        if (list.substr(0, end) == item) return true;
        if (end == std::string_view::npos) return false;
        list.remove_prefix(end + 1);
    }
}

// Holds copies, not views, so a mount does not depend on the mountinfo text it came from.
struct Mount {
    std::string root;        // the hierarchy path mounted there
    std::string mountPoint;  // absolute, on the live system
    std::string fileSystemType;
    // For v1 this names the controllers of the hierarchy, which is how the memory one is
    // recognised.
    std::string superOptions;
};

std::vector<Mount> cgroupMounts(std::string_view mountinfo) {
    std::vector<Mount> mounts;
    forEachLine(mountinfo, [&](std::string_view line) {
        // The optional fields vary in number, so the file system type is found from the lone "-"
        // that ends them. Index 6 is the first place it can stand; a line without one is skipped.
        const auto fields = splitSpaces(line);
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        if (fields.size() < 5 || separator + 1 >= fields.size()) return;
        const auto type = fields[separator + 1];
        if (type != "cgroup" && type != "cgroup2") return;
        Mount mount{unescapeMountField(fields[3]), unescapeMountField(fields[4]), std::string(type),
                    separator + 3 < fields.size() ? std::string(fields[separator + 3]) : std::string()};
        mounts.push_back(std::move(mount));
    });
    return mounts;
}

// The cgroup path of the "0::" line (v2) or of the v1 line whose controllers include memory.
std::optional<std::string> cgroupPath(std::string_view procCgroup, CgroupMemoryVersion version) {
    std::optional<std::string> found;
    forEachLine(procCgroup, [&](std::string_view line) {
        // Only the first two colons split the line, so a path may contain more:
        // "5:cpu,memory:/a:b" gives "5", "cpu,memory" and "/a:b".
        const auto first = line.find(':');
        if (first == std::string_view::npos) return;
        const auto second = line.find(':', first + 1);
        if (second == std::string_view::npos) return;
        const auto hierarchy = line.substr(0, first);
        const auto controllers = line.substr(first + 1, second - first - 1);
        const auto path = line.substr(second + 1);
        if (version == CgroupMemoryVersion::v2 ? (hierarchy == "0" && controllers.empty())
                                               : listContains(controllers, "memory", ',')) {
            if (!found) found = std::string(path);
        }
    });
    return found;
}

// The process's cgroup folder inside a mount. When the mount shows only part of the hierarchy
// (a container's namespace) the process path is taken relative to the mount's root; when the
// result does not exist, the mount itself is the closest folder we can see.
fs::path cgroupDirectory(const fs::path& root, const Mount& mount, const std::string& processPath) {
    const fs::path mountPoint = underRoot(root, mount.mountPoint);
    fs::path relative;
    const fs::path path(processPath);
    const fs::path mountRoot(mount.root);
    if (mount.root == "/") {
        relative = path.relative_path();
    } else {
        auto mountIt = mountRoot.begin();
        auto pathIt = path.begin();
        // Compares whole path components. With the mount root "/box/ab", the process path
        // "/box/ab/job" leaves "job", whereas "/box/abc" does not match.
        while (mountIt != mountRoot.end() && pathIt != path.end() && *mountIt == *pathIt) {
            ++mountIt;
            ++pathIt;
        }
        // A mount root that was not matched to its end leaves `relative` empty, which selects the
        // mount point below.
        if (mountIt == mountRoot.end()) {
            for (; pathIt != path.end(); ++pathIt) relative /= *pathIt;
        }
    }
    fs::path directory = (mountPoint / relative).lexically_normal();
    std::error_code error;
    // The error_code overload keeps a failed lookup from throwing; it counts as a missing folder.
    if (relative.empty() || !fs::is_directory(directory, error)) return mountPoint.lexically_normal();
    // Drop a trailing separator so the upward walk compares cleanly with the mount point.
    if (directory.filename().empty()) directory = directory.parent_path();
    return directory;
}

// The value of `key` in a "key value" file such as memory.stat.
std::optional<std::uint64_t> statValue(std::string_view text, std::string_view key) {
    std::optional<std::uint64_t> found;
    forEachLine(text, [&](std::string_view line) {
        if (found) return;
        const auto space = line.find(' ');
        // The text before the first space must equal the key, so "inactive_file" does not pick up
        // the "total_inactive_file" line.
        if (space == std::string_view::npos || line.substr(0, space) != key) return;
        found = parseUnsigned(line.substr(space + 1));
    });
    return found;
}

// A v2 limit file: nothing when missing or "max".
Result<std::optional<std::uint64_t>, int> v2Limit(const Result<std::string_view, int>& text) {
    using Answer = Result<std::optional<std::uint64_t>, int>;
    if (!text) {
        // The root cgroup has no memory.max or memory.high, so a missing file means no limit at
        // that level. Other errors are passed on, so that an unreadable limit is not mistaken for
        // none.
        if (text.error() == ENOENT) return Answer::success(std::nullopt);
        return Answer::failure(text.error());
    }
    if (trimmed(text.value()) == "max") return Answer::success(std::nullopt);
    const auto value = parseUnsigned(text.value());
    if (!value) return Answer::failure(EINVAL);
    return Answer::success(value);
}

// Bytes still usable, counting inactive file cache as reclaimable: limit 100, usage 90 and
// inactive 20 give 120 - 90 = 30. The cache is added to the limit, not taken from the usage, so
// the unsigned subtraction cannot wrap; usage at or beyond the sum gives 0.
std::uint64_t headroom(std::uint64_t limit, std::uint64_t usage, std::uint64_t inactiveFile) {
    const std::uint64_t reachable = saturatingAdd(limit, inactiveFile);
    return reachable > usage ? reachable - usage : 0;
}

// An empty `current` stands for unlimited, so the first candidate is taken whatever its size.
void tighten(std::optional<std::uint64_t>& current, std::uint64_t candidate) {
    if (!current || candidate < *current) current = candidate;
}

// The levels whose files count, innermost first: for v2 the cgroup and each parent up to the
// mount; for v1 the cgroup alone (the kernel totals the hierarchy itself).
std::vector<fs::path> cgroupLevels(const CgroupMemoryController& controller) {
    std::vector<fs::path> levels;
    fs::path level = controller.directory;
    const fs::path top = controller.mountPoint.lexically_normal();
    while (true) {
        // Added before any stop test, so the result holds at least the controller's own directory.
        levels.push_back(level);
        if (controller.version == CgroupMemoryVersion::v1) break;
        // Normally ends at the mount point: "/sys/fs/cgroup/a/b" mounted at "/sys/fs/cgroup"
        // yields three levels. The other two tests end the walk for a directory outside the mount,
        // where a root is its own parent.
        if (level.lexically_normal() == top || !level.has_parent_path() || level.parent_path() == level) break;
        level = level.parent_path();
    }
    return levels;
}

// Each read's text is used before the next read, so a reader may hand out one reused buffer.
Result<CgroupMemoryLimit, int> limitFromFiles(CgroupMemoryVersion version, std::size_t levelCount, bool includeUsage,
                                              const CgroupFileReader& read) {
    using Answer = Result<CgroupMemoryLimit, int>;
    CgroupMemoryLimit answer;
    if (version == CgroupMemoryVersion::v1) {
        const auto stat = read(0, CgroupFile::stat);
        if (!stat) return Answer::failure(stat.error());
        const auto limit = statValue(stat.value(), "hierarchical_memory_limit");
        if (!limit) return Answer::failure(EINVAL);
        // v1 has no word for "no limit" and reports a huge number instead, so from the threshold
        // up both answers stay empty.
        if (*limit >= cgroupV1UnlimitedThreshold) return Answer::success(answer);
        // Must be taken before the usage is read, as that read may replace the text `stat` views.
        // An absent entry counts as 0, which can only lower the headroom.
        const auto inactive = statValue(stat.value(), "total_inactive_file").value_or(0);
        answer.limitBytes = *limit;
        if (includeUsage) {
            const auto usageText = read(0, CgroupFile::usageInBytes);
            if (!usageText) return Answer::failure(usageText.error());
            const auto usage = parseUnsigned(usageText.value());
            if (!usage) return Answer::failure(EINVAL);
            answer.headroomBytes = headroom(*limit, *usage, inactive);
        }
        return Answer::success(answer);
    }
    for (std::size_t level = 0; level < levelCount; ++level) {
        std::optional<std::uint64_t> levelLimit;
        // The smaller of the two binds: with max 200 and high 150 the level's limit is 150,
        // because the kernel already throttles and reclaims above high.
        for (const CgroupFile file : {CgroupFile::max, CgroupFile::high}) {
            const auto value = v2Limit(read(level, file));
            if (!value) return Answer::failure(value.error());
            if (value.value()) tighten(levelLimit, *value.value());
        }
        // A level without a limit has no headroom to work out, so its usage and statistics are not
        // read and cannot fail the answer.
        if (!levelLimit) continue;
        tighten(answer.limitBytes, *levelLimit);
        if (!includeUsage) continue;
        const auto current = read(level, CgroupFile::current);
        if (!current) return Answer::failure(current.error());
        const auto usage = parseUnsigned(current.value());
        if (!usage) return Answer::failure(EINVAL);
        const auto stat = read(level, CgroupFile::stat);
        if (!stat) return Answer::failure(stat.error());
        const auto inactive = statValue(stat.value(), "inactive_file").value_or(0);
        // Limit and headroom may come from different levels. With no inactive cache, a cgroup at
        // 10 of 100 has 90 left and its parent at 180 of 200 has 20, so the answer is limit 100,
        // headroom 20.
        tighten(answer.headroomBytes, headroom(*levelLimit, *usage, inactive));
    }
    return Answer::success(answer);
}

const char* cgroupFileName(CgroupFile file) {
    switch (file) {
    case CgroupFile::max: return "memory.max";
    case CgroupFile::high: return "memory.high";
    case CgroupFile::current: return "memory.current";
    case CgroupFile::stat: return "memory.stat";
    case CgroupFile::usageInBytes: return "memory.usage_in_bytes";
    }
    return "";
}

// The files a version reads: v2 its four per level, v1 the statistics and the usage.
bool readByVersion(CgroupMemoryVersion version, CgroupFile file) {
    if (version == CgroupMemoryVersion::v1) return file == CgroupFile::stat || file == CgroupFile::usageInBytes;
    return file != CgroupFile::usageInBytes;
}

// "some avg10=1.25 avg60=0.50" gives 1.25. A line without the field and one whose number is
// malformed both give nothing.
std::optional<double> avg10(std::string_view line) {
    for (const auto field : splitSpaces(line)) {
        if (field.substr(0, 6) != "avg10=") continue;
        // strtod needs a terminated string, which a view into the line does not offer.
        const std::string number(field.substr(6));
        char* end = nullptr;
        // strtod sets errno on a range error but does not clear it, so an old ERANGE would
        // otherwise spoil a good number.
        errno = 0;
        const double value = std::strtod(number.c_str(), &end);
        if (number.empty() || end != number.c_str() + number.size() || errno == ERANGE) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

}  // namespace

// Reads until a read returns 0 instead of asking for the size, since proc files commonly report a
// size of 0.
Result<std::string, int> readKernelFile(const fs::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return Result<std::string, int>::failure(errno);
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may change errno.
            const int error = errno;
            ::close(descriptor);
            return Result<std::string, int>::failure(error);
        }
        if (count == 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    return Result<std::string, int>::success(std::move(text));
}

namespace {
// Removes the unit without converting: " 16384 kB" gives 16384. A number without a unit is
// accepted as well.
std::optional<std::uint64_t> kibibyteValue(std::string_view afterColon) {
    auto rest = trimmed(afterColon);
    if (rest.size() >= 2 && rest.substr(rest.size() - 2) == "kB") rest = trimmed(rest.substr(0, rest.size() - 2));
    return parseUnsigned(rest);
}
}  // namespace

MemInfo parseMemInfo(std::string_view text) {
    MemInfo info;
    forEachLine(text, [&](std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        // Counts each line that has a colon, before the key is looked at and even when its value
        // does not parse.
        ++info.fieldCount;
        const auto key = line.substr(0, colon);
        if (key != "MemTotal" && key != "MemAvailable") return;
        const auto value = kibibyteValue(line.substr(colon + 1));
        // Leaves the field as it was, so an unreadable value looks the same as an absent one.
        if (!value) return;
        (key == "MemTotal" ? info.memTotalKiB : info.memAvailableKiB) = value;
    });
    return info;
}

std::optional<std::uint64_t> kibibyteField(std::string_view text, std::string_view key) {
    std::optional<std::uint64_t> found;
    forEachLine(text, [&](std::string_view line) {
        const auto colon = line.find(':');
        // The first line with a readable value wins, unlike parseMemInfo, where a later duplicate
        // replaces an earlier one.
        if (found || colon == std::string_view::npos || line.substr(0, colon) != key) return;
        found = kibibyteValue(line.substr(colon + 1));
    });
    return found;
}

Result<MemInfo, int> readMemInfo(const fs::path& root) {
    auto text = readKernelFile(root / "proc/meminfo");
    if (!text) return Result<MemInfo, int>::failure(text.error());
    return Result<MemInfo, int>::success(parseMemInfo(text.value()));
}

std::optional<CgroupMemoryController> findCgroupMemoryController(const fs::path& root) {
    auto mountinfo = readKernelFile(root / "proc/self/mountinfo");
    auto procCgroup = readKernelFile(root / "proc/self/cgroup");
    if (!mountinfo || !procCgroup) return std::nullopt;
    const auto mounts = cgroupMounts(mountinfo.value());

    // v2 is tried first, but a cgroup2 mount counts only if it controls memory. On a hybrid system
    // it can be mounted while memory still belongs to v1; the search then falls through to the
    // second loop.
    for (const auto& mount : mounts) {
        if (mount.fileSystemType != "cgroup2") continue;
        auto controllers = readKernelFile(underRoot(root, mount.mountPoint) / "cgroup.controllers");
        // Without trimming, a "memory" at the end of the list would keep its newline and not
        // match.
        if (!controllers || !listContains(trimmed(controllers.value()), "memory", ' ')) continue;
        const auto path = cgroupPath(procCgroup.value(), CgroupMemoryVersion::v2);
        if (!path) continue;
        return CgroupMemoryController{CgroupMemoryVersion::v2, underRoot(root, mount.mountPoint).lexically_normal(),
                                      cgroupDirectory(root, mount, *path)};
    }
    for (const auto& mount : mounts) {
        if (mount.fileSystemType != "cgroup" || !listContains(mount.superOptions, "memory", ',')) continue;
        const auto path = cgroupPath(procCgroup.value(), CgroupMemoryVersion::v1);
        if (!path) continue;
        return CgroupMemoryController{CgroupMemoryVersion::v1, underRoot(root, mount.mountPoint).lexically_normal(),
                                      cgroupDirectory(root, mount, *path)};
    }
    return std::nullopt;
}

Result<CgroupMemoryLimit, int> readCgroupMemoryLimit(const CgroupMemoryController& controller, bool includeUsage) {
    const auto levels = cgroupLevels(controller);
    // Declared outside the reader because the views it returns point into this string; each
    // successful read replaces the text behind the previous view.
    std::string text;
    const CgroupFileReader read = [&](std::size_t level, CgroupFile file) -> Result<std::string_view, int> {
        auto contents = readKernelFile(levels[level] / cgroupFileName(file));
        if (!contents) return Result<std::string_view, int>::failure(contents.error());
        text = std::move(contents).value();
        return Result<std::string_view, int>::success(text);
    };
    return limitFromFiles(controller.version, levels.size(), includeUsage, read);
}

// A file that fails to open does not fail the constructor. Its errno is kept and returned by read,
// so a missing memory.max still reaches v2Limit as ENOENT and means no limit. The levels are fixed
// here; a later move of the process to another cgroup is not followed.
OpenCgroupMemoryFiles::OpenCgroupMemoryFiles(const CgroupMemoryController& controller) : version_(controller.version) {
    for (const auto& level : cgroupLevels(controller)) {
        std::array<OpenKernelFile, cgroupFileCount> files;
        for (std::size_t index = 0; index < cgroupFileCount; ++index) {
            // The enumerator's value is the array index, here and in read, so the values must run
            // from 0 to cgroupFileCount - 1.
            const auto file = static_cast<CgroupFile>(index);
            if (readByVersion(version_, file)) files[index] = OpenKernelFile(level / cgroupFileName(file));
        }
        levels_.push_back(std::move(files));
    }
}

Result<CgroupMemoryLimit, int> OpenCgroupMemoryFiles::read(bool includeUsage) {
    const CgroupFileReader read = [this](std::size_t level, CgroupFile file) {
        return levels_[level][static_cast<std::size_t>(file)].read();
    };
    return limitFromFiles(version_, levels_.size(), includeUsage, read);
}

// The pointers lead into levels_, so they must not be used after this object is gone. Files that
// failed to open or that the version does not read are left out.
std::vector<const OpenKernelFile*> OpenCgroupMemoryFiles::files() const {
    std::vector<const OpenKernelFile*> files;
    for (const auto& level : levels_) {
        for (const auto& file : level) {
            if (file.isOpen()) files.push_back(&file);
        }
    }
    return files;
}

std::optional<PressureStall> parsePressureStall(std::string_view text) {
    std::optional<double> some;
    std::optional<double> full;
    bool malformed = false;
    forEachLine(text, [&](std::string_view line) {
        if (line.substr(0, 5) == "some ") {
            some = avg10(line);
            // Stays set once a line fails, so a later readable line of the same kind does not hide
            // the bad one.
            malformed = malformed || !some;
        } else if (line.substr(0, 5) == "full ") {
            full = avg10(line);
            malformed = malformed || !full;
        }
    });
    // The "some" line is required; a missing "full" line is accepted and counts as 0.
    if (malformed || !some) return std::nullopt;
    return PressureStall{*some, full.value_or(0)};
}

fs::path pressureStallPath(const fs::path& root) { return root / "proc/pressure/memory"; }

PressureStallReading pressureStallFrom(const Result<std::string_view, int>& text) {
    PressureStallReading reading;
    if (!text) {
        // Kernels built without PSI have no file; ones booted with psi=0 refuse the read.
        if (text.error() == ENOENT || text.error() == EOPNOTSUPP) {
            reading.status = PressureStallReading::Status::missing;
        } else {
            reading.status = PressureStallReading::Status::unreadable;
            reading.errorNumber = text.error();
        }
        return reading;
    }
    // Set before parsing, so a malformed reading still tells how much text there was.
    reading.byteCount = static_cast<std::int64_t>(text.value().size());
    const auto stall = parsePressureStall(text.value());
    if (!stall) {
        reading.status = PressureStallReading::Status::malformed;
        return reading;
    }
    reading.status = PressureStallReading::Status::ok;
    reading.stall = *stall;
    return reading;
}

PressureStallReading readPressureStall(const fs::path& root) {
    // Must outlive the view passed on below; the reading that comes back holds numbers only, no
    // view.
    const auto text = readKernelFile(pressureStallPath(root));
    if (!text) return pressureStallFrom(Result<std::string_view, int>::failure(text.error()));
    return pressureStallFrom(Result<std::string_view, int>::success(text.value()));
}

OpenKernelFile::OpenKernelFile(fs::path path) : path_(std::move(path)) {
    descriptor_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    // Kept because errno will have changed by the time read has to report why there is no
    // descriptor.
    if (descriptor_ < 0) openError_ = errno;
}

OpenKernelFile::~OpenKernelFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
OpenKernelFile::OpenKernelFile(OpenKernelFile&& other) noexcept
    : path_(std::move(other.path_)),
      descriptor_(std::exchange(other.descriptor_, -1)),
      openError_(other.openError_),
      buffer_(std::move(other.buffer_)),
      readCount_(other.readCount_) {}

OpenKernelFile& OpenKernelFile::operator=(OpenKernelFile&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        path_ = std::move(other.path_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        openError_ = other.openError_;
        buffer_ = std::move(other.buffer_);
        readCount_ = other.readCount_;
    }
    return *this;
}

// Reads the whole file again from offset 0 without reopening it, which gives the kernel's current
// figures. The view points into buffer_ and holds only until the next read, which may overwrite or
// move it.
Result<std::string_view, int> OpenKernelFile::read() {
    using Answer = Result<std::string_view, int>;
    // Failed attempts count too, including those on a file that did not open.
    ++readCount_;
    if (descriptor_ < 0) return Answer::failure(openError_);
    if (buffer_.empty()) buffer_.resize(initialBufferBytes);
    std::size_t size = 0;
    while (true) {
        // The buffer keeps its grown size for later reads. A file that exactly fills it needs one
        // more round: the buffer doubles, the next pread returns 0, and that short read ends the
        // loop.
        if (size == buffer_.size()) buffer_.resize(buffer_.size() * 2);
        const std::size_t room = buffer_.size() - size;
        // pread takes its position from `size` and leaves the descriptor's own offset alone, so no
        // rewind is needed between calls.
        const ssize_t count = ::pread(descriptor_, buffer_.data() + size, room, static_cast<off_t>(size));
        if (count < 0) {
            if (errno == EINTR) continue;
            return Answer::failure(errno);
        }
        size += static_cast<std::size_t>(count);
        // Regular, proc and sysfs files fill a read up to the end of the file, so a short read ends it.
        if (static_cast<std::size_t>(count) < room) break;
    }
    return Answer::success(std::string_view(buffer_.data(), size));
}

}  // namespace korvel
