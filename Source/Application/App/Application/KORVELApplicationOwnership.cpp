/*
 * Takes and holds an exclusive flock on a lock file in the storage root, and turns a failure to
 * get it into an alert. acquire normalises the root, looks for symbolic links, opens and checks
 * the lock file, locks it, and only then changes its mode and content. A refused copy reads the
 * owner's process id from that same file, and the error carries it to presentLaunchFailure, which
 * asks that process to come forward. The open descriptor is the lock, so moving the object moves
 * the ownership.
 */
#include "Application/KORVELApplicationOwnership.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Application/KORVELApplicationActivation.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Process/FileDescriptor.h"

namespace korvel {

namespace {

using OwnershipError = KORVELApplicationOwnership::OwnershipError;

constexpr std::size_t ownerRecordReadLimit = 4096;

// The owner record is written by hand so that its keys keep their order: "processID" first.
std::string encodedOwnerRecord(std::int32_t processID, std::string_view bundleIdentifier) {
    // Only the identifier goes through JSON, which quotes and escapes it. Process 4242 gives
    // {"processID":4242,"bundleIdentifier":"app.korvel.Tessary"}.
    return "{\"processID\":" + std::to_string(processID) + ",\"bundleIdentifier\":" + JSON(std::string(bundleIdentifier)).dump() + "}";
}

struct OwnerRecord {
    std::int32_t processID = 0;
    std::string bundleIdentifier;
};

// Empty, half-written or malformed text gives none instead of an exception, because a refused copy
// may read while the owner is still writing.
std::optional<OwnerRecord> decodedOwnerRecord(std::string_view bytes) {
    try {
        const JSON json = readJSON(bytes);
        if (!json.is_object()) return std::nullopt;
        const auto processID = json.find("processID");
        const auto identifier = json.find("bundleIdentifier");
        if (processID == json.end() || identifier == json.end() || !identifier->is_string()) return std::nullopt;
        if (!processID->is_number_integer()) return std::nullopt;
        OwnerRecord record;
        // The parser keeps non-negative integers as unsigned and negative ones as signed, so each
        // kind is range-checked in its own type before narrowing: 2147483648 is refused,
        // 2147483647 is kept.
        if (processID->is_number_unsigned()) {
            const auto value = processID->get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
            record.processID = static_cast<std::int32_t>(value);
        } else {
            const auto value = processID->get<std::int64_t>();
            if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
            record.processID = static_cast<std::int32_t>(value);
        }
        record.bundleIdentifier = identifier->get<std::string>();
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Who holds the lock, as far as its record says; read without moving the file offset.
std::optional<std::int32_t> recordedOwner(int descriptor, std::string_view bundleIdentifier) {
    std::string bytes(ownerRecordReadLimit, '\0');
    ssize_t count = -1;
    do {
        count = ::pread(descriptor, bytes.data(), bytes.size(), 0);
    } while (count < 0 && errno == EINTR);
    if (count < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(count));
    const auto record = decodedOwnerRecord(bytes);
    // A record with another identifier counts as no known owner, so no activation request follows
    // from it.
    if (!record || record->bundleIdentifier != bundleIdentifier) return std::nullopt;
    return record->processID;
}

void refuseSymbolicLinksFromRootUp(const std::filesystem::path& root) {
    // For /home/u/data this checks /home/u/data, /home/u and /home, then stops at the root
    // directory.
    for (std::filesystem::path path = root; !path.empty() && path != path.root_path(); path = path.parent_path()) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) continue;  // not there yet: nothing to follow
        if (S_ISLNK(status.st_mode)) throw OwnershipError::unsafeLocation();
    }
}

void writeOwnerRecord(int descriptor, const std::filesystem::path& lockFile, std::string_view bundleIdentifier) {
    const std::string record = encodedOwnerRecord(static_cast<std::int32_t>(::getpid()), bundleIdentifier);
    // Emptying the file first keeps the tail of a longer old record from surviving after a shorter
    // new one. The caller must already hold the lock.
    if (::ftruncate(descriptor, 0) != 0) throw FileError("truncated", lockFile, errno);
    if (::lseek(descriptor, 0, SEEK_SET) != 0) throw FileError("positioned", lockFile, errno);
    if (const int failure = writeAll(descriptor, record.data(), record.size()); failure != 0) {
        throw FileError("written", lockFile, failure);
    }
    if (::fsync(descriptor) != 0) throw FileError("saved", lockFile, errno);
}

// Swift-like strict integer reading: an optional sign, then one or more decimal digits, nothing
// else; a value outside 64 bits is no integer.
std::optional<std::int64_t> strictInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // from_chars takes a minus but no plus, so only the minus is put back: "+129" is parsed as
    // "129", "-5" as "-5". "+-5" has already failed the digit check.
    std::string digits(negative ? "-" : "");
    digits += text;
    std::int64_t value = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

// The number passed is the case's position in the enum, so reordering the cases changes it.
std::string OwnershipError::description() const {
    return genericErrorDescription("KORVELTessary", "KORVELApplicationOwnership.OwnershipError", static_cast<int>(case_));
}

std::filesystem::path KORVELApplicationOwnership::standardizedRoot(const std::filesystem::path& root) {
    std::filesystem::path path = root.is_absolute() ? root : std::filesystem::absolute(root);
    path = path.lexically_normal();
    // "/data/korvel/" has an empty file name and becomes "/data/korvel"; "/" stays. With a
    // trailing separator, lstat would follow a link at the root instead of reporting it.
    if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
    return path;
}

KORVELApplicationOwnership KORVELApplicationOwnership::acquire(const std::filesystem::path& rootURL, std::string_view bundleIdentifier) {
    const std::filesystem::path root = standardizedRoot(rootURL);
    // This comes before createFolders, so that no folder is created through a link found here.
    refuseSymbolicLinksFromRootUp(root);
    createFolders(root, 0700);

    const std::filesystem::path lockFile = root / lockFileName;
    // There is no O_TRUNC, because the owner's record must survive a refused attempt. O_CLOEXEC
    // matters since a program started by this process would otherwise inherit the descriptor and
    // keep the lock after the owner closes it. A link at the lock file itself makes open fail,
    // which is reported as unavailable.
    FileDescriptor descriptor(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!descriptor.valid()) throw OwnershipError::unavailable(errno);

    struct stat status {};
    // The checks look at the open descriptor, not the path, so they describe the very file that is
    // locked next.
    if (::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        status.st_nlink != 1) {
        throw OwnershipError::unsafeLocation();
    }

    if (::flock(descriptor.get(), LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, since later calls may overwrite errno.
        const int failure = errno;
        // Linux reports a lock held elsewhere as EWOULDBLOCK, which is EAGAIN here.
        if (failure == EWOULDBLOCK || failure == EAGAIN) {
            throw OwnershipError::alreadyRunning(recordedOwner(descriptor.get(), bundleIdentifier));
        }
        throw OwnershipError::unavailable(failure);
    }

    // The mode given to open counts only when the file is created; this also narrows an existing
    // file. It waits for the lock so that a refused copy leaves the mode alone.
    if (::fchmod(descriptor.get(), 0600) != 0) throw OwnershipError::unavailable(errno);
    writeOwnerRecord(descriptor.get(), lockFile, bundleIdentifier);
    // From here the returned object closes the descriptor, and with it ends the lock.
    return KORVELApplicationOwnership(descriptor.release());
}

bool KORVELApplicationOwnership::isLegacyBundle(const std::optional<KORVELBundleInfo>& bundle) {
    if (!bundle) return true;
    const auto build = bundle->text(KORVELBundleInfo::buildKey);
    if (!build) return true;
    const auto number = strictInteger(*build);
    // "128" is legacy and "129" is not; "129.1" is legacy because it is not an integer.
    return !number || *number < firstLockingBuild;
}

std::optional<KORVELRunningApplication> KORVELApplicationOwnership::legacyRunningCopy(std::string_view bundleIdentifier,
                                                                                     const RunningApplicationLister& lister) {
    // Calling an empty std::function would throw, so the default lister is answered here.
    if (!lister) return std::nullopt;
    const pid_t self = ::getpid();
    for (const auto& application : lister(bundleIdentifier)) {
        if (application.processIdentifier == self || application.isTerminated) continue;
        if (isLegacyBundle(application.bundle)) return application;
    }
    return std::nullopt;
}

KORVELAlert KORVELApplicationOwnership::launchFailureAlert(const std::exception& error) {
    KORVELAlert alert;
    alert.style = KORVELAlert::Style::warning;
    alert.buttons = {"OK"};
    // An error of another type, such as FileError, gives a null pointer here and so the general
    // text below.
    const auto* ownership = dynamic_cast<const OwnershipError*>(&error);
    if (ownership != nullptr && ownership->kind() == OwnershipError::Case::alreadyRunning) {
        alert.messageText = "KORVEL is already running";
        alert.informativeText =
            "Use the running copy, or quit it before opening this one. Your Sessions have not been opened or changed by this "
            "copy.";
    } else {
        alert.messageText = "KORVEL could not safely open its data";
        alert.informativeText =
            "Application data could not be locked for exclusive use. Check access to your data folder and try again. Your "
            "Sessions have not been opened or changed.";
    }
    return alert;
}

void KORVELApplicationOwnership::presentLaunchFailure(const std::exception& error, std::string_view bundleIdentifier,
                                                      const std::filesystem::path& root, KORVELAlertPresenting& presenter) {
    const auto* ownership = dynamic_cast<const OwnershipError*>(&error);
    if (ownership != nullptr && ownership->kind() == OwnershipError::Case::alreadyRunning && ownership->processID()) {
        // The result is ignored: the alert appears whether or not the request was sent. The root
        // is passed on unchanged, so it must already have the form standardizedRoot gives, from
        // which the socket name is derived.
        KORVELApplicationActivation::requestActivation(root, static_cast<pid_t>(*ownership->processID()), bundleIdentifier);
    }
    presenter.present(launchFailureAlert(error));
}

// The source is left with -1, so just one object closes the descriptor.
KORVELApplicationOwnership::KORVELApplicationOwnership(KORVELApplicationOwnership&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

KORVELApplicationOwnership& KORVELApplicationOwnership::operator=(KORVELApplicationOwnership&& other) noexcept {
    // Without this test, a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

KORVELApplicationOwnership::~KORVELApplicationOwnership() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace korvel
