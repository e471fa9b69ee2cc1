/*
 * Builds the library's state from the bundle, the defaults store and the models folder, and
 * answers the lookups derived from it. Observable fields are written through Observed, so a real
 * change reaches the registrar, and a catch-all subscription passes it on to changes(). After
 * deriveStates, the question whether a model is installed is answered from states_ and not from
 * the disk, so the queue and role checks depend on that step. Callbacks that may arrive after
 * destruction hold lifetime_ weakly.
 */
#include "LocalModels/CuratedLocalModelLibrary.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "Foundation/KORVELBundleInfo.h"
#include "Foundation/StandardUserDefaults.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELPlatform/ApplicationResources.h"
#include "KORVELPlatform/NoReplaceMove.h"
#include "LocalModels/LocalModelLibraryError.h"
#include "LocalModels/ManagedModelDownloadJournal.h"
#include "LocalModels/ManagedModelDownloadQueueStore.h"
#include "LocalModels/ManagedModelInstallationCheck.h"
#include "LocalModels/ModelTermsAcknowledgement.h"

// Construction, in this order:
//  1. every observable field starts empty or none; caching, automatic resume and the network
//     are on;
//  2. the installer given, or a new one;
//  3. the version texts from the bundle ("0.1.0" and "1" without them);
//  4. storage: with a root override, its folder and the given store (none: nothing is read or
//     written and automatic resume stays on); without, "Models" under the storage root and the
//     given store or the standard one;
//  5.–6. automatic resume and the roles read from the store (a key of another type is absent);
//  7. the catalogue decoded and validated; without one, the error message, and on to step 14;
//  8. the caching preference, migrated from the legacy per-model keys when its own key is absent;
//  9. the state of every catalogue model from the disk; the legacy key of each is removed;
// 10. the download queue restored and saved again (a failed save is ignored);
// 11.–13. the stored roles reconciled with what is installed;
// 14. the network path watched when asked (by default only without a root override).

namespace korvel {

namespace fs = std::filesystem;

CuratedLocalModelLibrary::Bundle CuratedLocalModelLibrary::Bundle::main() {
    Bundle bundle;
    bundle.catalogueData = ApplicationResources::contents("PublicCuratedModels", "json");
    bundle.version = KORVELBundleInfo::main().text(KORVELBundleInfo::versionKey);
    bundle.build = KORVELBundleInfo::main().text(KORVELBundleInfo::buildKey);
    return bundle;
}

CuratedLocalModelLibrary::CuratedLocalModelLibrary(Executor& mainExecutor, Executor& background, Options options)
    : main_(mainExecutor),
      background_(background),
      registrar_(mainExecutor),
      continuousClock_(options.continuousClock ? std::move(*options.continuousClock) : ContinuousClock::of(mainExecutor)) {
    registrar_.assertOnExecutor();
    // The empty name hears every property, and forwarding only didChange tells listeners once per
    // heard write, when the new value is already stored. Subscribed before the fields are loaded,
    // so the constructor's own changes are told too. changeRelay_ is declared after registrar_ and
    // is therefore destroyed before it, as a subscription requires.
    changeRelay_ = registrar_.observe("", [this](std::string_view, ObservationPhase phase) {
        if (phase == ObservationPhase::didChange) changes().notifyChanged();
    });
    // The shared count belongs to this small cell and not to the library: a weak holder can tell
    // whether the library still lives, but locking does not keep it alive. Such holders must
    // therefore use it on the main executor, where the destructor also runs.
    lifetime_ = std::make_shared<CuratedLocalModelLibrary*>(this);
    now_ = options.now ? std::move(options.now) : std::function<Date()>(&Date::now);
    testHook_ = std::move(options.testHook);

    installer_ = options.installer ? std::move(options.installer) : std::make_shared<ManagedModelInstaller>(background_, main_);
    fileManager_ = options.fileManager != nullptr ? options.fileManager : &FileManager::defaultManager();
    moveWithoutReplacing_ = options.moveWithoutReplacing
                                ? std::move(options.moveWithoutReplacing)
                                : [](const std::filesystem::path& from, const std::filesystem::path& to) { korvel::moveWithoutReplacing(from, to); };

    const Bundle bundle = options.bundle ? std::move(*options.bundle) : Bundle::main();
    applicationVersion_ = bundle.version.value_or("0.1.0");
    applicationBuild_ = bundle.build.value_or("1");

    if (options.rootOverride) {
        root_ = *options.rootOverride;
        // May be null, so the uses of defaults_ below test it first.
        defaults_ = std::move(options.selectionDefaults);
        usesPersistentSelection_ = defaults_ != nullptr;
    } else {
        root_ = KORVELStoragePaths::modelsRoot();
        defaults_ = options.selectionDefaults ? std::move(options.selectionDefaults)
                    : options.standardDefaults  ? std::move(options.standardDefaults)
                                                : std::shared_ptr<UserDefaults>(standardUserDefaults());
        usesPersistentSelection_ = true;
    }

    if (defaults_) {
        automaticallyResumesInterruptedDownloads_.set(defaults_->boolean(automaticResumeKey).value_or(true));
        selectedModelID_.set(defaults_->text(selectedModelKey));
        preferredSessionModelID_.set(defaults_->text(preferredSessionModelKey));
        protectedFallbackModelID_.set(defaults_->text(protectedFallbackModelKey));
        const auto disabled = defaults_->textList(disabledModelsKey);
        disabledModelIDs_.set(disabled ? std::set<std::string>(disabled->begin(), disabled->end()) : std::set<std::string>{});
    }

    loadCatalogue(bundle);
    // The order matters. Deriving the states first gives the queue and the roles their isInstalled
    // answers. The disabled set is cleaned after the Default is settled, because it exempts the
    // Default and the Fallback, and before the Fallback is judged, because a disabled Fallback
    // counts as unusable. For example, an installed Fallback with a revision that is also stored
    // as disabled is first enabled again and then kept; the other way round it would be dropped.
    if (catalogue_()) {
        migrateAutomaticModelCaching();
        deriveStates();
        restoreDownloadQueue();
        reconcilePersistedModelSelections();
        reconcilePersistedDisabledModels();
        dropUnusableProtectedFallback();
    }

    const bool watches = options.monitorConnectivity.value_or(!options.rootOverride);
    if (watches) watchNetworkPath(options.monitorFactory ? std::move(options.monitorFactory) : NetworkPathMonitorFactory(&makeSystemNetworkPathMonitor));

    // Runs as a separate job, also when the catalogue could not be loaded. If the library is
    // destroyed before the job runs, the lock fails and nothing happens.
    main_.post([weak = std::weak_ptr<CuratedLocalModelLibrary*>(lifetime_)] {
        if (const auto alive = weak.lock()) (*alive)->startNextQueuedDownloadIfPossible();
    });
}

CuratedLocalModelLibrary::~CuratedLocalModelLibrary() {
    // Dropped first, so that callbacks arriving while the monitor and the tasks wind down find
    // their weak pointer expired.
    lifetime_.reset();
    if (const auto& monitor = networkPathMonitor_()) monitor->stop();
    // The work goes on without the library only as long as it takes to stop.
    if (const auto& task = installTask_()) task->cancel();
    if (const auto& task = retryTask_()) task->cancel();
    for (const auto& [id, task] : auxiliaryTasks_()) task.cancel();
}

void CuratedLocalModelLibrary::loadCatalogue(const Bundle& bundle) {
    try {
        // A missing resource is thrown so that it ends like an undecodable one: the message is set
        // and catalogue_ stays empty.
        if (!bundle.catalogueData) throw std::runtime_error("no catalogue resource");
        catalogue_.set(CuratedModelCatalogueLoader::decode(*bundle.catalogueData));
    } catch (const std::exception&) {
        errorMessage_.set(std::string(catalogueUnavailableMessage));
    }
}

// The preference's own key wins when present. Otherwise the per-model choices are folded into one:
// caching is on when at least one of them is true or when none was stored. Stored values false and
// true give on; a single false gives off. The result is written back, so the next construction
// takes the early return. Without a store the initial value, on, stands.
void CuratedLocalModelLibrary::migrateAutomaticModelCaching() {
    if (const auto stored = defaults_ ? defaults_->boolean(automaticModelCachingKey) : std::nullopt) {
        automaticModelCaching_.set(*stored);
        return;
    }
    if (!defaults_) return;
    std::vector<bool> collected;
    for (const CuratedModel& model : catalogue_()->models) {
        if (const auto kept = defaults_->boolean(legacyKeepInMemoryPrefix + model.id)) collected.push_back(*kept);
    }
    const bool caching = collected.empty() || std::find(collected.begin(), collected.end(), true) != collected.end();
    automaticModelCaching_.set(caching);
    defaults_->setBoolean(automaticModelCachingKey, caching);
}

// For each model the first match decides: an installation, then a journal, then resumable bytes
// without a journal, else not installed. The map is built aside and set once, so observers hear
// one change and not one per model.
void CuratedLocalModelLibrary::deriveStates() {
    std::map<std::string, LocalModelState> states;
    for (const CuratedModel& model : catalogue_()->models) {
        const auto fraction = [&] { return ManagedModelInstaller::resumableProgress(model, root_); };
        LocalModelState state = LocalModelState::notInstalled();
        // Qualified because the member isInstalled hides the free function, and the member reads
        // states_, which is filled only at the end of this method.
        if (korvel::isInstalled(model, root_ / model.id)) {
            state = LocalModelState::installed();
        } else if (const auto job = ManagedModelDownloadJournal::load(model, root_)) {
            const double progress = fraction().value_or(0);
            switch (job->state) {
            // No installation runs during construction, so a journal that still says downloading
            // describes an interrupted run and is shown as waiting.
            case ManagedModelDownloadJobState::downloading:
            case ManagedModelDownloadJobState::waitingForNetwork: state = LocalModelState::waitingForNetwork(progress); break;
            case ManagedModelDownloadJobState::retryScheduled:
                // A journal without a retry time is shown as due now.
                state = LocalModelState::retryScheduled(progress, job->nextRetryAt.value_or(now_()));
                break;
            case ManagedModelDownloadJobState::pausedByUser: state = LocalModelState::paused(progress); break;
            case ManagedModelDownloadJobState::needsAttention:
                state = LocalModelState::failed(job->lastError.value_or(interruptedNeedsAttentionMessage));
                break;
            }
        } else if (const auto staged = fraction()) {
            // With no journal to say why the transfer stopped, the progress is shown as a pause: a
            // fraction of 0.4 gives paused(0.4).
            state = LocalModelState::paused(*staged);
        }
        states.insert_or_assign(model.id, std::move(state));
        // The old key may go only because migrateAutomaticModelCaching has already read it;
        // running this method first would lose the user's choices.
        if (defaults_) defaults_->remove(legacyKeepInMemoryPrefix + model.id);
    }
    states_.set(std::move(states));
}

void CuratedLocalModelLibrary::restoreDownloadQueue() {
    const CuratedModelCatalogue& catalogue = *catalogue_();
    const fs::path dataRoot = acknowledgementDataRoot(root_);
    auto queue = ManagedModelDownloadQueueStore::restoredDownloadQueue(
        ManagedModelDownloadQueueStore::load(root_), catalogue, [this](const CuratedModel& model) { return isInstalled(model.id); },
        [&](const CuratedModel& model) { return korvel::hasAcceptedAcknowledgement(model, catalogue, dataRoot); });
    // Saved before the queue is moved into its field. The restored queue is used in memory even
    // when the write fails.
    try {
        ManagedModelDownloadQueueStore::save(queue, root_);
    } catch (...) {
    }
    downloadQueue_.set(std::move(queue));
}

// The library selection is checked first, so the Default can inherit only an installed model.
// Inheriting happens only when no Default is stored: with A selected and installed, and B stored
// as the Default but not installed, B is cleared and this construction ends without a Default.
void CuratedLocalModelLibrary::reconcilePersistedModelSelections() {
    if (selectedModelID_() && !isInstalled(*selectedModelID_())) {
        selectedModelID_.set(std::nullopt);
        if (defaults_) defaults_->remove(selectedModelKey);
    }
    if (!preferredSessionModelID_() && selectedModelID_() && isInstalled(*selectedModelID_())) {
        preferredSessionModelID_.set(selectedModelID_());
        if (defaults_) defaults_->setText(preferredSessionModelKey, *preferredSessionModelID_());
    }
    if (preferredSessionModelID_() && !isInstalled(*preferredSessionModelID_())) {
        preferredSessionModelID_.set(std::nullopt);
        if (defaults_) defaults_->remove(preferredSessionModelKey);
    }
}

// Rebuilds the set from the installed models, which drops identifiers that are no longer
// installed. Stored {A, B, C} with C not installed and A the Default becomes {B}. The result is
// persisted even when nothing changed.
void CuratedLocalModelLibrary::reconcilePersistedDisabledModels() {
    std::set<std::string> disabled;
    for (const CuratedModel& model : installedModels()) {
        if (disabledModelIDs_().contains(model.id)) disabled.insert(model.id);
    }
    if (preferredSessionModelID_()) disabled.erase(*preferredSessionModelID_());
    if (protectedFallbackModelID_()) disabled.erase(*protectedFallbackModelID_());
    disabledModelIDs_.set(std::move(disabled));
    persistDisabledModelIDs();
}

void CuratedLocalModelLibrary::dropUnusableProtectedFallback() {
    // The lookup also demands a revision, so an installed and enabled Fallback without one is
    // dropped too.
    if (protectedFallbackModelID_() && !explicitFallbackInstalledModel()) {
        protectedFallbackModelID_.set(std::nullopt);
        if (defaults_) defaults_->remove(protectedFallbackModelKey);
    }
}

void CuratedLocalModelLibrary::watchNetworkPath(NetworkPathMonitorFactory factory) {
    std::shared_ptr<NetworkPathMonitor> monitor = factory(main_);
    // Without a monitor the network counts as available, the initial value of networkAvailable_.
    if (!monitor) return;
    // Stored before it starts, so the destructor can reach and stop it from the first update on.
    networkPathMonitor_.set(monitor);
    monitor->start([weak = std::weak_ptr<CuratedLocalModelLibrary*>(lifetime_)](bool usable) {
        const auto alive = weak.lock();
        if (!alive) return;
        (*alive)->networkPathDidChange(usable);
    });
}

bool CuratedLocalModelLibrary::isInstalled(const std::string& modelID) const {
    const auto& states = states_();
    const auto found = states.find(modelID);
    // An identifier without an entry counts as not installed, which is the answer for every model
    // until deriveStates has filled the map.
    return found != states.end() && found->second == LocalModelState::installed();
}

// The result holds copies in catalogue order; without a catalogue it is empty.
std::vector<CuratedModel> CuratedLocalModelLibrary::installedModels() const {
    std::vector<CuratedModel> installed;
    if (!catalogue_()) return installed;
    for (const CuratedModel& model : catalogue_()->models) {
        if (isInstalled(model.id)) installed.push_back(model);
    }
    return installed;
}

std::vector<CuratedModel> CuratedLocalModelLibrary::enabledInstalledModels() const {
    std::vector<CuratedModel> enabled;
    // The loop keeps the returned vector alive, and its elements are copies, so moving out of them
    // leaves the catalogue untouched.
    for (CuratedModel& model : installedModels()) {
        if (!disabledModelIDs_().contains(model.id)) enabled.push_back(std::move(model));
    }
    return enabled;
}

std::optional<CuratedModel> CuratedLocalModelLibrary::catalogueModel(const std::string& modelID) const {
    if (!catalogue_()) return std::nullopt;
    for (const CuratedModel& model : catalogue_()->models) {
        if (model.id == modelID) return model;
    }
    return std::nullopt;
}

std::optional<CuratedModel> CuratedLocalModelLibrary::activeDownloadModel() const {
    // None also results when the active identifier is not in the catalogue.
    if (!activeInstallationModelID_()) return std::nullopt;
    return catalogueModel(*activeInstallationModelID_());
}

std::optional<CuratedModel> CuratedLocalModelLibrary::explicitFallbackInstalledModel() const {
    if (!protectedFallbackModelID_()) return std::nullopt;
    for (CuratedModel& model : enabledInstalledModels()) {
        // `model` is a reference, so without std::move the return would copy it.
        if (model.id == *protectedFallbackModelID_() && model.revision) return std::move(model);
    }
    return std::nullopt;
}

bool CuratedLocalModelLibrary::isLibraryMaintenanceInProgress() const {
    // While the reset lease is held, the second lease is neither read nor recorded by a tracking
    // scope. That is enough, since the answer can then change only through the first.
    return factoryResetLease_().has_value() || archiveMaintenanceLease_().has_value();
}

void CuratedLocalModelLibrary::setLocalMemoryBudgetGiBProvider(std::function<std::int64_t()> provider) {
    // Two std::function values cannot be compared, so this field has to be alwaysNotify; an
    // equality-gated set would not compile.
    localMemoryBudgetGiBProvider_.set(std::move(provider));
}

}  // namespace korvel
