/*
 * Gives the behaviour a library has when a subclass overrides nothing. State accessors answer with
 * shared empty values, the restore and removal operations refuse by throwing, and the role
 * identifiers are derived from the virtual model queries. The size sum, the path lookups and the
 * archive destination check do real work: they build on managedModelRoot and isInstalled, so a
 * subclass that supplies those gets them without further code.
 */
#include "LocalModels/LocalModelLibrary.h"

#include <limits>
#include <stdexcept>
#include <system_error>

#include "Foundation/KORVELBackupError.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/PathContainment.h"
#include "LocalModels/LocalModelLibraryError.h"

namespace korvel {

std::int64_t LocalModelLibrary::declaredInstalledBytes(const CuratedModel& model) {
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    std::int64_t total = 0;
    for (const CuratedModelFile& file : model.files) {
        // checkedAdd gives no value when the sum does not fit. With a total of 9223372036854775800
        // and a file of 10 bytes, the answer is held at 9223372036854775807 and the remaining
        // files are not read.
        const auto sum = checkedAdd(total, file.sizeBytes);
        // Only sizes a valid catalogue refuses (negative ones) can run off the bottom.
        if (!sum) return file.sizeBytes > 0 ? largest : std::numeric_limits<std::int64_t>::min();
        total = *sum;
    }
    return total;
}

namespace {
// One constant per type, created on first use and kept until the program ends, so the accessors
// can return references that never dangle. Accessors of the same type share one object.
template <class T>
const T& nothing() {
    static const T value{};
    return value;
}
}  // namespace

const std::map<std::string, LocalModelState>& LocalModelLibrary::states() const { return nothing<std::map<std::string, LocalModelState>>(); }
const std::optional<std::string>& LocalModelLibrary::selectedModelID() const { return nothing<std::optional<std::string>>(); }
const std::optional<std::string>& LocalModelLibrary::operationModelID() const { return nothing<std::optional<std::string>>(); }
const std::map<std::string, LocalModelInstallStage>& LocalModelLibrary::installStageByModelID() const {
    return nothing<std::map<std::string, LocalModelInstallStage>>();
}
const std::map<std::string, LocalModelTransferProgress>& LocalModelLibrary::transferProgressByModelID() const {
    return nothing<std::map<std::string, LocalModelTransferProgress>>();
}
const std::vector<ManagedModelDownloadQueueItem>& LocalModelLibrary::downloadQueue() const {
    return nothing<std::vector<ManagedModelDownloadQueueItem>>();
}
const std::optional<std::string>& LocalModelLibrary::downloadQueueNotice() const { return nothing<std::optional<std::string>>(); }
const std::optional<std::string>& LocalModelLibrary::errorMessage() const { return nothing<std::optional<std::string>>(); }

// Asks the virtual query, so a subclass that overrides only preferredInstalledSessionModel reports
// a matching identifier here.
std::optional<std::string> LocalModelLibrary::preferredSessionModelID() const {
    const std::optional<CuratedModel> model = preferredInstalledSessionModel();
    if (!model) return std::nullopt;
    return model->id;
}

std::optional<std::string> LocalModelLibrary::protectedFallbackModelID() const {
    const std::optional<CuratedModel> model = protectedFallbackInstalledModel();
    if (!model) return std::nullopt;
    return model->id;
}

std::optional<std::filesystem::path> LocalModelLibrary::managedInstallationDirectory(const CuratedModel& model) const {
    const auto root = managedModelRoot();
    if (!root || !isInstalled(model.id)) return std::nullopt;
    // The path is composed only; nothing checks that the folder exists on disk.
    return *root / model.id;
}

std::optional<std::filesystem::path> LocalModelLibrary::modelRestoreCapacityDirectory() const {
    auto candidate = managedModelRoot();
    if (!candidate) return std::nullopt;
    std::error_code error;
    // Climbs until something exists: for /data/app/models with only /data present, the answer is
    // /data. A file system root is its own parent, so the last test keeps the loop from running
    // forever. With the error code, a failed lookup counts as missing instead of throwing.
    while (!std::filesystem::exists(*candidate, error) && candidate->has_parent_path() && candidate->parent_path() != *candidate) {
        candidate = candidate->parent_path();
    }
    return candidate;
}

std::filesystem::path LocalModelLibrary::modelRestoreStagingParent(const UUID&) {
    throw LocalModelLibraryError::operationInProgress();
}

std::filesystem::path LocalModelLibrary::prepareModelBatchRestoreDirectory(const UUID&) {
    throw LocalModelLibraryError::operationInProgress();
}

void LocalModelLibrary::publishModelBatchRestore(const std::vector<std::pair<CuratedModel, std::filesystem::path>>&, const std::filesystem::path&,
                                                 const UUID&) {
    throw LocalModelLibraryError::operationInProgress();
}

Task<void> LocalModelLibrary::restoreManagedModel(CuratedModel, std::filesystem::path, UUID) {
    throw LocalModelLibraryError::operationInProgress();
    // Never reached, but it makes the function a coroutine. Without it the exception would leave
    // at the call itself instead of through the Task.
    co_return;
}

// The lease is not recorded anywhere, which fits the default finishFactoryReset that ignores its
// argument.
Task<UUID> LocalModelLibrary::prepareForFactoryReset() { co_return UUID::random(); }

Task<std::int64_t> LocalModelLibrary::removeManagedForFactoryReset(CuratedModel, UUID) {
    // A library without managed files has nothing it could remove.
    throw LocalModelLibraryError::operationInProgress();
    co_return 0;
}

void LocalModelLibrary::validateArchiveDestination(const std::filesystem::path& destination) const {
    const auto root = managedModelRoot();
    // Without a managed root there is nothing to protect, so every destination passes.
    if (!root) return;
    // weakly_canonical resolves every link of the part that exists, so a link into the library
    // is caught as well as a plain path; composition and case folding catch other spellings.
    auto comparable = [](const std::filesystem::path& path) {
        return std::filesystem::path(unicode::caseFolded(unicode::nfc(resolvedLocation(path).string())));
    };
    // Both paths go through the same conversion, otherwise the comparison would mean nothing. With
    // a root of /data/Models, a destination of /data/models/backup is refused, even on a file
    // system that tells the two spellings apart.
    if (isAtOrInside(comparable(destination), comparable(*root))) throw KORVELBackupError::unsafeBackupDestination();
}

void LocalModelLibrary::restoreModelPreferences(const std::optional<std::string>&, const std::optional<std::string>&, const std::set<std::string>&) {
    throw std::logic_error("This model library keeps no model preferences to restore.");
}

}  // namespace korvel
