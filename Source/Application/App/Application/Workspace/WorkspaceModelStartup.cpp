/*
 * Brings the workspace up: reads the bundled build configuration, then loads Sessions, projects
 * and notebook folders from the stores and publishes them to the model. load() first clears
 * leftovers of interrupted work and closes unfinished turns, and it works on local copies so that
 * nothing is shown until the reading has succeeded. If any of that throws, enterSessionRecovery
 * publishes whatever the store can still read and sets the message that marks the workspace
 * read-only. Store access goes through the repositories' run(), while the model's state is changed
 * on the main executor.
 */
#include <exception>
#include <string>
#include <vector>

#include "Application/Workspace/CompanionSessionTitle.h"
#include "Backup/KORVELAbandonedWorkingFolders.h"
#include "Backup/KORVELArchiveBackupService.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Catalogue/FeatureCatalogueLoader.h"
#include "KORVELCore/Stores/KORVELRecoverableDataRepository.h"
#include "KORVELPlatform/ApplicationResources.h"

namespace korvel {

namespace {

constexpr std::string_view configurationMissingMessage = "The build configuration is missing. KORVEL has failed closed.";
constexpr std::string_view configurationInvalidMessage = "The build configuration is invalid. KORVEL has failed closed.";

// A new automatic title for a companion conversation whose title is still an automatic one, or
// none when the Session keeps its title.
std::optional<std::string> migratedCompanionTitle(const KORVELSession& session) {
    // Stays empty for a title the user chose, which is then left alone. The bare title \"OSKA\" is
    // replaced whatever character the Session has; otherwise a Session without a character must
    // match the legacy pattern, and one with a character its current automatic pattern.
    std::optional<KORVELCompanionCharacter> character;
    if (session.title == "OSKA") {
        character = KORVELCompanionCharacter::oska;
    } else if (!session.companionCharacter) {
        if (CompanionSessionTitle::isLegacyAutomaticTitle(session.title, session, "OSKA")) character = KORVELCompanionCharacter::oska;
    } else if (CompanionSessionTitle::isAutomaticTitle(session, *session.companionCharacter)) {
        character = session.companionCharacter;
    }
    if (!character) return std::nullopt;
    std::string title = CompanionSessionTitle::make(CompanionSessionTitle::lastAcceptedActivity(session), *character,
                                                    CompanionSessionTitle::currentTimeZone());
    // An unchanged title gives none, so load() does not queue a save for Sessions that are already
    // up to date.
    if (title == session.title) return std::nullopt;
    return title;
}

// The Session is taken by value so that it lives in the coroutine frame until the save has run;
// the lambda refers to that copy.
Task<void> saveSessionValue(WorkspaceRepositories& repositories, KORVELSession session) {
    co_await repositories.run([&] { repositories.sessions().save(session); });
}

}  // namespace

void WorkspaceModel::loadConfiguration() {
    assertOnMain();
    const auto catalogueURL = ApplicationResources::url("TessaryFeatureCatalogue", "json");
    const auto profileURL = ApplicationResources::url("TessaryBuildProfile", "json");
    // Tells files that are absent from files that are present but unusable. The latter, like the
    // other resources missing below, end in the handler with the message for an invalid
    // configuration.
    if (!catalogueURL || !profileURL) {
        configurationError.set(std::string(configurationMissingMessage));
        return;
    }
    try {
        const auto catalogueData = ApplicationResources::contents("TessaryFeatureCatalogue", "json");
        if (!catalogueData) throw std::runtime_error("unreadable feature catalogue");
        FeatureCatalogue catalogue = FeatureCatalogueLoader::decodeStrictly(*catalogueData);
        const auto modelsData = ApplicationResources::contents("PublicCuratedModels", "json");
        const auto approvalsData = ApplicationResources::contents("PublicModelApprovals", "json");
        const auto profileData = ApplicationResources::contents("TessaryBuildProfile", "json");
        if (!modelsData || !approvalsData || !profileData) throw std::runtime_error("missing build configuration part");
        // The profile is decoded together with the raw bytes of the other three files, not the
        // parsed catalogue, so all four have to be at hand first.
        TessaryDevelopmentBuildProfile profile =
            TessaryDevelopmentBuildProfileLoader::decodeStrictly(*profileData, *catalogueData, *modelsData, *approvalsData);
        // Published only after both decoders have succeeded, so the model never has a new
        // catalogue without its profile. The handler clears both for the same reason.
        featureCatalogue.set(std::move(catalogue));
        buildProfile.set(std::move(profile));
    } catch (...) {
        featureCatalogue.set(std::nullopt);
        buildProfile.set(std::nullopt);
        configurationError.set(std::string(configurationInvalidMessage));
    }
}

Task<void> WorkspaceModel::load() {
    assertOnMain();
    // Lowered before the first await, so that a reload does not show the success of an earlier
    // load while it is running.
    didLoadSessionStoreSuccessfully.set(false);
    std::exception_ptr failure;
    std::vector<KORVELSession> loadedSessions;
    std::vector<KORVELProject> loadedProjects;
    std::vector<KORVELNotebookFolder> loadedFolders;
    try {
        // Clean-up and interrupted restores come before the first read, so that the Sessions are
        // read from a store that is no longer half restored. An error in either leads to recovery
        // like a failed read.
        co_await removeAbandonedBackupWorkingFolders();
        co_await recoverInterruptedDataRestores();
        WorkspaceRepositories& stores = *repositories_;
        loadedSessions = co_await stores.run([&] { return stores.sessions().sessions(); });
        if (stores.projects() != nullptr) loadedProjects = co_await stores.run([&] { return stores.projects()->projects(); });
        if (stores.folders() != nullptr) {
            // Folders are fetched project by project. With no project store the list is empty, and
            // no folders are loaded even if a folder store exists.
            for (const KORVELProject& project : loadedProjects) {
                auto folders = co_await stores.run([&] { return stores.folders()->folders(project.id); });
                loadedFolders.insert(loadedFolders.end(), folders.begin(), folders.end());
            }
        }
        // One time is used for all Sessions, so turns closed in the same load carry the same
        // moment.
        const Date at = now();
        for (KORVELSession& session : loadedSessions) {
            // A turn left streaming by the last run is closed and saved before anyone sees it.
            if (session.recoverInterruptedAssistantTurns(at) > 0) {
                co_await stores.run([&] { stores.sessions().save(session); });
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Done outside the handler because co_await is not allowed in one.
        co_await enterSessionRecovery(errorDescription(failure));
        // Set after a failure too: it says that loading has finished, while
        // didLoadSessionStoreSuccessfully says whether it worked.
        isSessionStoreLoaded.set(true);
        co_return;
    }

    std::vector<KORVELSession> retitled;
    for (KORVELSession& session : loadedSessions) {
        if (auto title = migratedCompanionTitle(session)) {
            session.title = std::move(*title);
            // A copy is kept because loadedSessions is moved into the model below, while the save
            // is queued only after that.
            retitled.push_back(session);
        }
    }
    sessions.set(std::move(loadedSessions));
    projects.set(std::move(loadedProjects));
    notebookFolders.set(std::move(loadedFolders));
    const auto candidates = filteredSessions(false, sessionSearchText());
    selectedSessionID.set(candidates.empty() ? std::nullopt : std::optional<UUID>(candidates.front().id));
    didLoadSessionStoreSuccessfully.set(true);
    // The error text is cleared only when leaving recovery, which had set it; an error from
    // elsewhere stays visible.
    if (sessionRecoveryMessage()) {
        errorMessage.set(std::nullopt);
        sessionRecoveryMessage.set(std::nullopt);
    }
    isSessionStoreLoaded.set(true);
    // New titles are saved through the persistence queue after the load counts as successful, so a
    // failed save is handled as a save error and does not send the workspace into recovery.
    for (const KORVELSession& session : retitled) {
        (void)enqueuePersistence(PersistenceTarget::session(session.id), std::string(saveSessionFailureMessage),
                                 [this, session] { return saveSessionValue(*repositories_, session); });
    }
    reconcilePrivateModeLocalDefaults(*companionDesktopState_, {});
}

Task<void> WorkspaceModel::removeAbandonedBackupWorkingFolders() {
    assertOnMain();
    // The engine's working folders belong to operations of this process; those present before
    // its first load were left by one that was killed.
    const std::filesystem::path root = KORVELArchiveBackupService::defaultTemporaryRoot();
    WorkspaceRepositories& stores = *repositories_;
    // load() runs again on a retry, when this process may have working folders in use. The sweep
    // therefore depends on the claim, as do the three below, each with its own path.
    if (KORVELAbandonedWorkingFolders::claimFirstCleanup(root)) {
        co_await stores.run([&root] { (void)KORVELAbandonedWorkingFolders::remove(root); });
    }
    // A killed archive write leaves its hidden staging folder beside the chosen destination,
    // where only the storage root's list of them can find it.
    const std::filesystem::path storage = KORVELArchiveBackupService().storageRoot();
    const KORVELPendingFolderRecord staging = KORVELAbandonedWorkingFolders::archiveStagingRecord(storage);
    if (KORVELAbandonedWorkingFolders::claimFirstCleanup(staging.listFile())) {
        co_await stores.run([&staging] { (void)staging.sweep(); });
    }
    // A killed model backup, model restore or model removal leaves its working folder beside the
    // installations, holding up to a whole model's bytes.
    const std::optional<std::filesystem::path> models = localModels_->managedModelRoot();
    // Without a managed model folder there is nothing to sweep, and no claim is made.
    if (models && KORVELAbandonedWorkingFolders::claimFirstCleanup(*models)) {
        co_await stores.run([&models] { (void)KORVELAbandonedWorkingFolders::removeModelStaging(*models); });
    }
    // A killed backup set leaves its hidden folder, with the archives written so far, in the
    // folder the user chose; only the record under the storage root knows where.
    const KORVELPendingFolderRecord sets = KORVELAbandonedWorkingFolders::backupSetRecord(storage);
    if (KORVELAbandonedWorkingFolders::claimFirstCleanup(sets.listFile())) {
        co_await stores.run([&sets] { (void)sets.sweep(); });
    }
}

Task<void> WorkspaceModel::enterSessionRecovery(std::string reason) {
    assertOnMain();
    didLoadSessionStoreSuccessfully.set(false);
    // Emptied first, so that if the store cannot give a report the workspace shows nothing rather
    // than a mixture of old and readable data.
    sessions.set({});
    projects.set({});
    notebookFolders.set({});
    selectedSessionID.set(std::nullopt);

    std::optional<std::int64_t> unreadable;
    if (auto* recoverable = dynamic_cast<KORVELRecoverableDataRepository*>(&repositories_->sessions())) {
        std::optional<KORVELDataStoreRecoveryReport> report;
        // A failing report is swallowed: recovery must still be entered, only with empty lists and
        // no count of unreadable records.
        try {
            report = co_await repositories_->run([&] { return std::optional<KORVELDataStoreRecoveryReport>(recoverable->recoveryReport()); });
        } catch (...) {
        }
        if (report) {
            sessions.set(report->healthy().sessions);
            projects.set(report->healthy().projects);
            notebookFolders.set(report->healthy().folders);
            selectedSessionID.set(sessions().empty() ? std::nullopt : std::optional<UUID>(sessions().front().id));
            unreadable = report->unreadableRecordCount();
        }
    }
    std::string message = "Saved data is read-only. " + reason + " ";
    // With the reason \"Read failed.\" and a count of 2, the text starts \"Saved data is
    // read-only. Read failed. 2 unreadable record(s) remain\". With a count of 0 or no report this
    // sentence is left out.
    if (unreadable && *unreadable >= 1) {
        message += std::to_string(*unreadable) + " unreadable record(s) remain preserved in the original store. ";
    }
    message += "You can browse readable Sessions, export recovery data, or retry loading.";
    // Set after the readable data is in place, because this message is what admits a retry or an
    // export. The reason is moved only in the next line, once its text has been copied into the
    // message.
    sessionRecoveryMessage.set(std::move(message));
    errorMessage.set(std::move(reason));
}

}  // namespace korvel
