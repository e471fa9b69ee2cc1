#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "Application/KORVELAlert.h"
#include "Foundation/KORVELBundleInfo.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

// Another running copy of the application, as the system lists it.
struct KORVELRunningApplication {
    pid_t processIdentifier = 0;
    bool isTerminated = false;
    // The record of the program it runs; none when it has none or it cannot be read.
    std::optional<KORVELBundleInfo> bundle;
};

// Exclusive ownership of the application's data folder (the storage root). The object's life is
// the lock: it holds the open lock file ".application-owner.lock" in the root, with the kernel's
// advisory `flock` on it, and closing the descriptor when the object goes releases it (the kernel
// also releases it when the process ends, crash included). Nothing ever deletes the lock file;
// its content names the owner.
//
// Main thread only, before anything else reads or writes the storage root. POSIX only.
class KORVELApplicationOwnership final {
public:
    // Why ownership could not be taken. It has no text of its own: presentLaunchFailure shows it.
    class OwnershipError final : public Error {
    public:
        enum class Case {
            alreadyRunning,  // another process holds the data; its id when the lock file names it
            unavailable,     // `open`, `flock` or `fchmod` failed with this error number
            unsafeLocation,  // a symbolic link on the way, or a lock file that is not ours alone
        };

        static OwnershipError alreadyRunning(std::optional<std::int32_t> processID) {
            return OwnershipError(Case::alreadyRunning, processID, 0);
        }
        static OwnershipError unavailable(int errorNumber) { return OwnershipError(Case::unavailable, std::nullopt, errorNumber); }
        static OwnershipError unsafeLocation() { return OwnershipError(Case::unsafeLocation, std::nullopt, 0); }

        Case kind() const { return case_; }
        std::optional<std::int32_t> processID() const { return processID_; }
        int errorNumber() const { return errorNumber_; }
        std::string description() const override;

    private:
        OwnershipError(Case kind, std::optional<std::int32_t> processID, int errorNumber)
            : case_(kind), processID_(processID), errorNumber_(errorNumber) {}
        Case case_;
        std::optional<std::int32_t> processID_;
        int errorNumber_;
    };

    // The running copies with a bundle identifier, in the order the system lists them.
    using RunningApplicationLister = std::function<std::vector<KORVELRunningApplication>(std::string_view bundleIdentifier)>;

    static constexpr std::string_view lockFileName = ".application-owner.lock";
    // Builds below this one are legacy copies, which took the data without this lock.
    static constexpr std::int64_t firstLockingBuild = 129;

    // Takes ownership of `root`: refuses a root reached through a symbolic link, creates it (mode
    // 0700), opens the lock file (no-follow, mode 0600) and refuses one that is not a regular file
    // of ours with a single link, takes the lock without waiting and records this process in it.
    // Throws OwnershipError, or FileError when the root cannot be created or the record cannot be
    // written. A refused copy never changes the file.
    static KORVELApplicationOwnership acquire(const std::filesystem::path& root, std::string_view bundleIdentifier);

    // The first other running copy with `bundleIdentifier` whose build number makes it a legacy
    // copy. The default lister finds none: no legacy build exists on this system.
    static std::optional<KORVELRunningApplication> legacyRunningCopy(std::string_view bundleIdentifier,
                                                                    const RunningApplicationLister& lister = {});

    // Whether a copy running this bundle is a legacy one: no bundle, no build number, one that is
    // not text, not a decimal integer (an optional leading "+" or "-" allowed), or one below
    // firstLockingBuild.
    static bool isLegacyBundle(const std::optional<KORVELBundleInfo>& bundle);

    // The launch-failure alert for an error of `acquire` (or a legacy copy's alreadyRunning).
    static KORVELAlert launchFailureAlert(const std::exception& error);

    // For alreadyRunning with a process id, first asks that process, if it owns `root`, to come to
    // the front; then shows the alert through `presenter` and returns once it is answered.
    static void presentLaunchFailure(const std::exception& error, std::string_view bundleIdentifier,
                                     const std::filesystem::path& root, KORVELAlertPresenting& presenter);

    // `root` made absolute and lexically normal, without a trailing separator.
    static std::filesystem::path standardizedRoot(const std::filesystem::path& root);

    KORVELApplicationOwnership(KORVELApplicationOwnership&& other) noexcept;
    KORVELApplicationOwnership& operator=(KORVELApplicationOwnership&& other) noexcept;
    ~KORVELApplicationOwnership();
    KORVELApplicationOwnership(const KORVELApplicationOwnership&) = delete;
    KORVELApplicationOwnership& operator=(const KORVELApplicationOwnership&) = delete;

    int descriptor() const { return descriptor_; }

private:
    explicit KORVELApplicationOwnership(int descriptor) : descriptor_(descriptor) {}
    int descriptor_ = -1;
};

}  // namespace korvel
