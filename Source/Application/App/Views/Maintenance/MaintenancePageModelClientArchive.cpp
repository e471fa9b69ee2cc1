/*
 * Reads and writes Client-connections archives on the background executor and finds out whether a
 * chosen archive needs a password. Inspection ends by opening the restore prompt or showing an
 * issue, while the read and write tasks pass their exceptions to whoever awaits them. Passwords
 * and raw archive bytes are overwritten on the thread that used them.
 */
#include "Views/Maintenance/MaintenancePageModel.h"

#include <openssl/crypto.h>

#include "Application/Workspace/WorkspaceModel.h"
#include "Foundation/ApplicationExecutors.h"
#include "KORVELPlatform/ErrorDescription.h"

namespace korvel {

namespace {

// Overwrites a password's bytes once a background step is done with them.
struct PasswordWipe {
    // A reference, so the captured password itself is overwritten and not a copy. The password
    // must outlive this object.
    std::optional<std::string>& password;
    ~PasswordWipe() {
        if (password && !password->empty()) OPENSSL_cleanse(password->data(), password->size());
    }
};

// Whether the file is a Client-connections archive sealed with a password; throws what reading
// or the header check throws.
bool readPasswordMode(const std::filesystem::path& file) {
    std::string bytes = KORVELClientConnectionsArchive::readFile(file);
    const auto mode = KORVELClientConnectionsArchive::mode(bytes);
    // The mode is already extracted, so the archive's bytes are no longer needed.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return mode == KORVELClientConnectionsArchive::Mode::password;
}

// Touches the page only while it exists; the file is read on `background`.
Task<void> inspectionTask(MaintenancePageModel& page, std::weak_ptr<bool> alive, Executor& background, std::filesystem::path file) {
    // Has three states: sealed with a password, not sealed, or empty when reading failed.
    std::optional<bool> sealed;
    std::exception_ptr failure;
    try {
        // The path is captured by copy because the prompt below still needs it.
        auto read = runOn(background, [file] { return readPasswordMode(file); });
        sealed = co_await std::move(read);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) co_return;
    // Tests whether there is an answer, not what it is. An archive without a password holds false
    // and still opens the prompt.
    if (sealed) {
        page.clientArchivePrompt.set(KORVELClientArchivePrompt::restore(file, *sealed));
    } else {
        page.clientArchiveInspectionIssue.set(errorDescription(failure));
    }
    page.inspectingClientArchive.set(false);
}

}  // namespace

// Clears the old issue and raises the busy flag before the task starts; the task lowers the flag
// on both outcomes.
WorkspaceTask MaintenancePageModel::inspectClientArchive(std::filesystem::path file) {
    clientArchiveInspectionIssue.set(std::nullopt);
    inspectingClientArchive.set(true);
    runningOperation = WorkspaceTask::start(workspace_.mainExecutor(),
                                            inspectionTask(*this, alive_, applicationBackgroundExecutor(), std::move(file)));
    return *runningOperation;
}

Task<void> MaintenancePageModel::writeClientArchive(KORVELClientConnectionsBackupPayload payload, std::filesystem::path destination,
                                                    std::optional<std::string> password) {
    // The closure owns its data because it runs on another thread. It is mutable so that the wipe
    // can write to the captured password.
    auto write = runOn(applicationBackgroundExecutor(), [payload = std::move(payload), destination = std::move(destination),
                                                          password = std::move(password)]() mutable {
        // Being a destructor, the wipe also runs when the write throws.
        const PasswordWipe wipe{password};
        KORVELClientConnectionsArchive::write(payload, destination, password);
    });
    co_await std::move(write);
}

Task<KORVELClientConnectionsArchive::ReadResult> MaintenancePageModel::readClientArchive(std::filesystem::path file,
                                                                                        std::optional<std::string> password) {
    auto read = runOn(applicationBackgroundExecutor(), [file = std::move(file), password = std::move(password)]() mutable {
        const PasswordWipe wipe{password};
        std::string bytes = KORVELClientConnectionsArchive::readFile(file);
        // Destroyed before the password wipe and after the result has been built, so decoding
        // still sees the bytes intact. It also covers a decode that throws, for instance on a
        // wrong password.
        struct BytesWipe {
            std::string& bytes;
            ~BytesWipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
        } const wipeBytes{bytes};
        return KORVELClientConnectionsArchive::decode(bytes, password);
    });
    co_return co_await std::move(read);
}

}  // namespace korvel
