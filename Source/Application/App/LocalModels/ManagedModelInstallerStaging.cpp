/*
 * Judges what an interrupted installation left in staging and removes it on request. The checks
 * run in opposite directions: hasSafeStaging walks the disk and compares every entry with the
 * manifest's layout, while resumableProgress and resumableRetainedBytes walk the manifest and look
 * each file up on disk. A stray file therefore makes the first answer false but goes unnoticed by
 * the other two. Each answer is a snapshot taken without a lock, so it holds only while nothing
 * else writes to staging.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "KORVELCore/Catalogue/CuratedModelCatalogueError.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "LocalModels/LocalModelLibrary.h"
#include "LocalModels/ManagedModelDownloadJournal.h"
#include "LocalModels/ManagedModelInstaller.h"
#include "LocalModels/ManagedModelPaths.h"

namespace korvel {

namespace {

struct EntryStatus {
    enum class Kind { missing, directory, regularFile, symbolicLink, other, unreadable };
    Kind kind = Kind::missing;
    std::int64_t sizeBytes = 0;
};

// Only ENOENT counts as missing. Any other failure, such as a denied search permission, becomes
// unreadable, so that resumableProgress gives up instead of treating the file as not yet fetched.
// The size is meaningful for regular files alone and 0 for the rest.
EntryStatus lstatEntry(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return {errno == ENOENT ? EntryStatus::Kind::missing : EntryStatus::Kind::unreadable, 0};
    }
    if (S_ISLNK(status.st_mode)) return {EntryStatus::Kind::symbolicLink, 0};
    if (S_ISDIR(status.st_mode)) return {EntryStatus::Kind::directory, 0};
    if (S_ISREG(status.st_mode)) return {EntryStatus::Kind::regularFile, static_cast<std::int64_t>(status.st_size)};
    return {EntryStatus::Kind::other, 0};
}

// The entry at `parts` beneath `folder`, found without passing through a link: the folder itself
// and every folder on the way must be real folders. What stands in the way is reported as the
// entry's own status (a link, something else), so a caller never measures a file it reached
// through a link.
EntryStatus statBeneath(const std::filesystem::path& folder, const std::vector<std::string>& parts) {
    std::filesystem::path path = folder;
    EntryStatus status = lstatEntry(path);
    for (const std::string& part : parts) {
        // The test concerns the parent of the part about to be appended. For "a/b.bin" it checks
        // the staging folder, then "a"; the status of "b.bin" itself is returned untested after
        // the loop.
        if (status.kind != EntryStatus::Kind::directory) {
            // A regular file standing where a folder belongs is reported as other. Were its own
            // status returned, a 10-byte file named "a" would be measured as though it were
            // "a/b.bin". A missing folder stays missing, so the files beneath it count as not
            // fetched yet.
            return status.kind == EntryStatus::Kind::regularFile ? EntryStatus{EntryStatus::Kind::other, 0} : status;
        }
        path /= part;
        status = lstatEntry(path);
    }
    return status;
}

struct ExpectedLayout {
    std::map<std::string, std::int64_t, std::less<>> fileSizes;  // relative path → declared size
    std::set<std::string, std::less<>> directories;              // every folder a manifest file needs
};

std::optional<ExpectedLayout> expectedLayout(const CuratedModel& model) {
    ExpectedLayout layout;
    for (const CuratedModelFile& file : model.files) {
        const auto parts = ManagedModelPaths::components(file.path);
        if (!parts) return std::nullopt;
        // A repeated path makes emplace report false and voids the layout, since one staged file
        // cannot be checked against two declared sizes.
        if (!layout.fileSizes.emplace(file.path, file.sizeBytes).second) return std::nullopt;
        std::string prefix;
        // Stops before the last component, which is the file name: "a/b/c.bin" adds "a" and "a/b",
        // and a file at the top level adds nothing.
        for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
            if (i > 0) prefix += '/';
            prefix += (*parts)[i];
            layout.directories.insert(prefix);
        }
    }
    return layout;
}

// Every entry below `folder` (hidden ones included) must be an expected folder or an expected
// file of at most its declared size; links and anything else make the tree unsafe.
bool holdsOnlyExpectedEntries(const std::filesystem::path& folder, const std::string& relativeFolder,
                              const ExpectedLayout& layout) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return false;
    for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) return false;
        const std::filesystem::path path = entries->path();
        const std::string name = path.filename().string();
        const std::string relative = relativeFolder.empty() ? name : relativeFolder + "/" + name;
        // The status comes from lstat and not from the iterator's entry, so a link to a folder is
        // seen as a link and is never descended into.
        const EntryStatus status = lstatEntry(path);
        switch (status.kind) {
            case EntryStatus::Kind::directory:
                if (!layout.directories.contains(relative)) return false;
                if (!holdsOnlyExpectedEntries(path, relative, layout)) return false;
                break;
            case EntryStatus::Kind::regularFile: {
                const auto expected = layout.fileSizes.find(relative);
                if (expected == layout.fileSizes.end()) return false;
                // A shorter file, even an empty one, is accepted as a partial download. Only one
                // longer than declared cannot be a prefix of the wanted file.
                if (status.sizeBytes < 0 || status.sizeBytes > expected->second) return false;
                break;
            }
            // This also catches an entry that vanished or became unreadable between the listing
            // and the lstat.
            default: return false;
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop ends as if the
    // folder were finished. Only this test tells a listing cut short from a complete one.
    return !error;
}

}  // namespace

bool ManagedModelInstaller::hasSafeStaging(const CuratedModel& model, const std::filesystem::path& root) {
    const auto staging = ManagedModelPaths::stagingDirectory(model, root);
    if (!staging) return false;
    // The top folder needs its own test because opening a directory iterator on a link would list
    // the link's target.
    if (lstatEntry(*staging).kind != EntryStatus::Kind::directory) return false;
    const auto layout = expectedLayout(model);
    if (!layout) return false;
    return holdsOnlyExpectedEntries(*staging, {}, *layout);
}

std::optional<double> ManagedModelInstaller::resumableProgress(const CuratedModel& model, const std::filesystem::path& root) {
    if (!model.revision || model.files.empty()) return std::nullopt;
    const auto staging = ManagedModelPaths::stagingDirectory(model, root);
    if (!staging) return std::nullopt;
    const std::int64_t declared = LocalModelLibrary::declaredInstalledBytes(model);
    std::int64_t present = 0;
    bool anyPresent = false;
    for (const CuratedModelFile& file : model.files) {
        const auto parts = ManagedModelPaths::components(file.path);
        if (!parts) continue;  // never looked for outside staging
        const EntryStatus status = statBeneath(*staging, *parts);
        if (status.kind == EntryStatus::Kind::missing) continue;
        // One unusable file voids the whole figure, whereas resumableRetainedBytes merely skips
        // it. With a sound 100-byte file beside a 60-byte one declared as 50, this function
        // returns none and the other returns 100.
        if (status.kind != EntryStatus::Kind::regularFile || status.sizeBytes < 1 || status.sizeBytes > file.sizeBytes) {
            return std::nullopt;
        }
        // An overflowing sum sticks at the maximum: every later size is at least 1, so adding it
        // overflows again.
        present = checkedAdd(present, status.sizeBytes).value_or(std::numeric_limits<std::int64_t>::max());
        anyPresent = true;
    }
    if (!anyPresent || declared < 1) return std::nullopt;
    // With 400 bytes declared, 300 staged give 0.75, and all 400 give 0.999 because verification
    // and publication are still to come.
    return std::min(static_cast<double>(present) / static_cast<double>(declared), 0.999);
}

std::int64_t ManagedModelInstaller::resumableRetainedBytes(const CuratedModel& model, const std::filesystem::path& root) {
    const auto staging = ManagedModelPaths::stagingDirectory(model, root);
    if (!staging) return 0;
    std::int64_t retained = 0;
    for (const CuratedModelFile& file : model.files) {
        const auto parts = ManagedModelPaths::components(file.path);
        if (!parts) continue;
        const EntryStatus status = statBeneath(*staging, *parts);
        if (status.kind != EntryStatus::Kind::regularFile || status.sizeBytes < 1 || status.sizeBytes > file.sizeBytes) continue;
        retained = checkedAdd(retained, status.sizeBytes).value_or(std::numeric_limits<std::int64_t>::max());
    }
    return retained;
}

void ManagedModelInstaller::discardStaging(const CuratedModel& model, const std::filesystem::path& root, bool requireJournalRemoval,
                                           FileManager& fileManager) {
    const auto staging = ManagedModelPaths::stagingDirectory(model, root);
    const auto journal = ManagedModelPaths::journalFile(model, root);
    // Both paths are settled before anything is removed, so this error leaves the disk untouched.
    if (!staging || !journal) {
        throw CuratedModelCatalogueError::forModel(CuratedModelCatalogueError::Case::invalidInstallableRecord, model.id);
    }
    // An absent folder is not an error, so discarding twice is harmless. Staging goes before the
    // journal; if its removal throws, the journal is still there.
    if (fileManager.itemExists(*staging)) fileManager.removeItem(*staging);
    if (!requireJournalRemoval) {
        ManagedModelDownloadJournal::remove(model, root, fileManager);
        return;
    }
    if (fileManager.itemExists(*journal)) fileManager.removeItem(*journal);
    // The strict mode looks again after the removals, so a caller that gets no exception knows
    // that neither path was found any more.
    for (const auto& leftover : {*staging, *journal}) {
        if (fileManager.itemExists(leftover)) throw FileError("removed", leftover, EEXIST);
    }
}

}  // namespace korvel
