#include "KORVELPlatform/LinuxMemoryFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

fs::path underRoot(const fs::path& root, const fs::path& absolute) { return root / absolute.relative_path(); }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    text = trimmed(text);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

template <class Visit>
void forEachLine(std::string_view text, Visit&& visit) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        visit(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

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
        if (field[i] == '\\' && i + 3 < field.size()) {
            const auto digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos) {
                out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

bool listContains(std::string_view list, std::string_view item, char separator) {
    while (true) {
        const auto end = list.find(separator);
        if (list.substr(0, end) == item) return true;
        if (end == std::string_view::npos) return false;
        list.remove_prefix(end + 1);
    }
}

struct Mount {
    std::string root;        // the hierarchy path mounted there
    std::string mountPoint;  // absolute, on the live system
    std::string fileSystemType;
    std::string superOptions;
};

std::vector<Mount> cgroupMounts(std::string_view mountinfo) {
    std::vector<Mount> mounts;
    forEachLine(mountinfo, [&](std::string_view line) {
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
        while (mountIt != mountRoot.end() && pathIt != path.end() && *mountIt == *pathIt) {
            ++mountIt;
            ++pathIt;
        }
        if (mountIt == mountRoot.end()) {
            for (; pathIt != path.end(); ++pathIt) relative /= *pathIt;
        }
    }
    fs::path directory = (mountPoint / relative).lexically_normal();
    std::error_code error;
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
        if (space == std::string_view::npos || line.substr(0, space) != key) return;
        found = parseUnsigned(line.substr(space + 1));
    });
    return found;
}

// A v2 limit file: nothing when missing or "max".
Result<std::optional<std::uint64_t>, int> readV2Limit(const fs::path& file) {
    auto text = readKernelFile(file);
    if (!text) {
        if (text.error() == ENOENT) return Result<std::optional<std::uint64_t>, int>::success(std::nullopt);
        return Result<std::optional<std::uint64_t>, int>::failure(text.error());
    }
    if (trimmed(text.value()) == "max") return Result<std::optional<std::uint64_t>, int>::success(std::nullopt);
    const auto value = parseUnsigned(text.value());
    if (!value) return Result<std::optional<std::uint64_t>, int>::failure(EINVAL);
    return Result<std::optional<std::uint64_t>, int>::success(value);
}

std::uint64_t headroom(std::uint64_t limit, std::uint64_t usage, std::uint64_t inactiveFile) {
    const std::uint64_t reachable = saturatingAdd(limit, inactiveFile);
    return reachable > usage ? reachable - usage : 0;
}

void tighten(std::optional<std::uint64_t>& current, std::uint64_t candidate) {
    if (!current || candidate < *current) current = candidate;
}

Result<CgroupMemoryLimit, int> readV2(const CgroupMemoryController& controller, bool includeUsage) {
    using Answer = Result<CgroupMemoryLimit, int>;
    CgroupMemoryLimit answer;
    fs::path level = controller.directory;
    const fs::path top = controller.mountPoint.lexically_normal();
    while (true) {
        std::optional<std::uint64_t> levelLimit;
        for (const char* name : {"memory.max", "memory.high"}) {
            auto value = readV2Limit(level / name);
            if (!value) return Answer::failure(value.error());
            if (value.value()) tighten(levelLimit, *value.value());
        }
        if (levelLimit) {
            tighten(answer.limitBytes, *levelLimit);
            if (includeUsage) {
                auto current = readKernelFile(level / "memory.current");
                if (!current) return Answer::failure(current.error());
                auto stat = readKernelFile(level / "memory.stat");
                if (!stat) return Answer::failure(stat.error());
                const auto usage = parseUnsigned(current.value());
                if (!usage) return Answer::failure(EINVAL);
                const auto inactive = statValue(stat.value(), "inactive_file").value_or(0);
                tighten(answer.headroomBytes, headroom(*levelLimit, *usage, inactive));
            }
        }
        if (level.lexically_normal() == top || !level.has_parent_path() || level.parent_path() == level) break;
        level = level.parent_path();
    }
    return Answer::success(answer);
}

Result<CgroupMemoryLimit, int> readV1(const CgroupMemoryController& controller, bool includeUsage) {
    using Answer = Result<CgroupMemoryLimit, int>;
    auto stat = readKernelFile(controller.directory / "memory.stat");
    if (!stat) return Answer::failure(stat.error());
    const auto limit = statValue(stat.value(), "hierarchical_memory_limit");
    if (!limit) return Answer::failure(EINVAL);
    CgroupMemoryLimit answer;
    if (*limit >= cgroupV1UnlimitedThreshold) return Answer::success(answer);
    answer.limitBytes = *limit;
    if (includeUsage) {
        auto usageText = readKernelFile(controller.directory / "memory.usage_in_bytes");
        if (!usageText) return Answer::failure(usageText.error());
        const auto usage = parseUnsigned(usageText.value());
        if (!usage) return Answer::failure(EINVAL);
        const auto inactive = statValue(stat.value(), "total_inactive_file").value_or(0);
        answer.headroomBytes = headroom(*limit, *usage, inactive);
    }
    return Answer::success(answer);
}

std::optional<double> avg10(std::string_view line) {
    for (const auto field : splitSpaces(line)) {
        if (field.substr(0, 6) != "avg10=") continue;
        const std::string number(field.substr(6));
        char* end = nullptr;
        errno = 0;
        const double value = std::strtod(number.c_str(), &end);
        if (number.empty() || end != number.c_str() + number.size() || errno == ERANGE) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

}  // namespace

Result<std::string, int> readKernelFile(const fs::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return Result<std::string, int>::failure(errno);
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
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
        ++info.fieldCount;
        const auto key = line.substr(0, colon);
        if (key != "MemTotal" && key != "MemAvailable") return;
        const auto value = kibibyteValue(line.substr(colon + 1));
        if (!value) return;
        (key == "MemTotal" ? info.memTotalKiB : info.memAvailableKiB) = value;
    });
    return info;
}

std::optional<std::uint64_t> kibibyteField(std::string_view text, std::string_view key) {
    std::optional<std::uint64_t> found;
    forEachLine(text, [&](std::string_view line) {
        const auto colon = line.find(':');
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

    for (const auto& mount : mounts) {
        if (mount.fileSystemType != "cgroup2") continue;
        auto controllers = readKernelFile(underRoot(root, mount.mountPoint) / "cgroup.controllers");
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
    return controller.version == CgroupMemoryVersion::v2 ? readV2(controller, includeUsage)
                                                         : readV1(controller, includeUsage);
}

std::optional<PressureStall> parsePressureStall(std::string_view text) {
    std::optional<double> some;
    std::optional<double> full;
    bool malformed = false;
    forEachLine(text, [&](std::string_view line) {
        if (line.substr(0, 5) == "some ") {
            some = avg10(line);
            malformed = malformed || !some;
        } else if (line.substr(0, 5) == "full ") {
            full = avg10(line);
            malformed = malformed || !full;
        }
    });
    if (malformed || !some) return std::nullopt;
    return PressureStall{*some, full.value_or(0)};
}

fs::path pressureStallPath(const fs::path& root) { return root / "proc/pressure/memory"; }

PressureStallReading readPressureStall(const fs::path& root) {
    PressureStallReading reading;
    auto text = readKernelFile(pressureStallPath(root));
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

}  // namespace korvel
