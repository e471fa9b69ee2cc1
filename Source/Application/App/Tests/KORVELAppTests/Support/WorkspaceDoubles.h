/*
 * In-memory doubles for the stores, model library, provider connections, private mode switch and
 * user defaults that workspace code depends on. Tests fill public members with the state to
 * report, run the code, then read back the changed state and, where one is kept, the call log or
 * write count. Injected errors are thrown before the double changes its state, so a failed call
 * leaves the earlier values in place. The model library also moves and removes real folders once a
 * test gives it a root, and it guards archive and factory-reset work with leases that exclude each
 * other.
 */
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "KORVELCore/Stores/NotebookFolderRepository.h"
#include "KORVELCore/Stores/ProjectRepository.h"
#include "KORVELCore/Stores/SessionRepository.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/UserDefaults.h"
#include "LocalModels/LocalModelLibrary.h"
#include "LocalModels/LocalModelLibraryError.h"
#include "Providers/PrivateModePreferences.h"
#include "Providers/ProviderConnectionStore.h"
#include "Providers/ProviderHTTPClient.h"

namespace korvel::test {

// A session store in memory with every role, logging each call ("save session <UUID>", …) and
// failing the calls that `failure` picks (it returns the error to throw, or null to succeed).
class RecordingRepository final : public SessionRepository, public ProjectRepository, public NotebookFolderRepository {
public:
    // Asked after the call is logged and before the store is read or changed, so a failed save
    // shows up in `calls()` but not in the stored lists. Leaving it empty lets the calls succeed.
    // It runs without the log's lock, so it may itself read `calls()`.
    std::function<std::exception_ptr(const std::string& call)> failure;

    // Gives a copy taken under the lock, which stays unchanged while later calls are logged.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Tests may fill these lists directly, which logs nothing. The mutex covers the call log only,
    // so don't touch them while another thread is using the store.
    std::vector<KORVELSession> storedSessions;
    std::vector<KORVELProject> storedProjects;
    std::vector<KORVELNotebookFolder> storedFolders;

    std::vector<KORVELSession> sessions() override {
        record("sessions");
        return storedSessions;
    }
    void save(const KORVELSession& session) override {
        record("save session " + session.id.uuidString());
        replace(storedSessions, session);
    }
    void deleteSession(const UUID& id) override {
        record("delete session " + id.uuidString());
        // An unknown identifier removes nothing and still counts as a logged, successful call.
        std::erase_if(storedSessions, [&](const auto& s) { return s.id == id; });
    }
    std::vector<KORVELProject> projects() override {
        record("projects");
        return storedProjects;
    }
    void save(const KORVELProject& project) override {
        // Projects are logged under the word "notebook", here and on deletion, so a `failure` that
        // looks for "save project" would not match.
        record("save notebook " + project.id.uuidString());
        replace(storedProjects, project);
    }
    void deleteProject(const UUID& id) override {
        record("delete notebook " + id.uuidString());
        std::erase_if(storedProjects, [&](const auto& p) { return p.id == id; });
    }
    std::vector<KORVELNotebookFolder> folders(const UUID& notebookID) override {
        record("folders " + notebookID.uuidString());
        std::vector<KORVELNotebookFolder> result;
        // Keeps the stored order; a notebook without folders gives an empty list rather than an
        // error.
        for (const auto& folder : storedFolders) {
            if (folder.notebookID == notebookID) result.push_back(folder);
        }
        return result;
    }
    void save(const KORVELNotebookFolder& folder) override {
        record("save folder " + folder.id.uuidString());
        replace(storedFolders, folder);
    }
    void deleteFolder(const UUID& id) override {
        record("delete folder " + id.uuidString());
        std::erase_if(storedFolders, [&](const auto& f) { return f.id == id; });
    }

private:
    // Every store operation passes through here before it does its work, which is what makes the
    // log complete and lets a thrown error stop the operation.
    void record(std::string call) {
        std::exception_ptr error;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
        }
        // Outside the lock on purpose: the mutex is not recursive, so a callback that read
        // `calls()` while it was held would deadlock.
        if (failure) error = failure(call);
        if (error) std::rethrow_exception(error);
    }
    template <class T>
    static void replace(std::vector<T>& list, const T& value) {
        // Updates in place so that a saved item keeps its position: with A and B stored, saving a
        // new A gives A, B, and saving C then gives A, B, C.
        for (auto& item : list) {
            if (item.id == value.id) {
                item = value;
                return;
            }
        }
        list.push_back(value);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A model library whose state each test sets.
class FakeLocalModels final : public LocalModelLibrary {
public:
    // While this is absent `installedModels` is empty, whatever `installed` holds.
    std::optional<CuratedModelCatalogue> catalogueValue;
    // Identifiers only. `isInstalled` looks here alone, while the model lists also need a
    // catalogue entry with the same identifier.
    std::set<std::string> installed;
    std::set<std::string> disabled;
    std::optional<CuratedModel> preferred;
    std::optional<CuratedModel> protectedFallback;
    std::optional<CuratedModel> activeDownload;
    std::function<std::int64_t()> budgetProvider;
    bool caching = false;
    // What `resolvedFallbackInstalledModel` answers unless it is the excluded model or lacks a
    // required modality.
    std::optional<CuratedModel> fallbackCandidate;
    // Absent: the library manages no files.
    std::optional<std::filesystem::path> modelRoot;

    // What the Local models views read; nothing unless a test sets it (`installed` does not).
    std::map<std::string, LocalModelState> statesValue;
    std::optional<std::string> operationModel;

    const std::optional<CuratedModelCatalogue>& catalogue() const override { return catalogueValue; }
    std::optional<std::filesystem::path> managedModelRoot() const override { return modelRoot; }
    const std::map<std::string, LocalModelState>& states() const override { return statesValue; }
    const std::optional<std::string>& operationModelID() const override { return operationModel; }

    // Leases as the library grants them: one at a time.
    std::optional<UUID> archiveLease;
    std::optional<UUID> factoryLease;
    // Runs before each factory-reset removal with "remove <id>"; may throw or block.
    std::function<void(const std::string&)> hook;

    UUID beginArchiveMaintenance() override {
        // Either kind of lease blocks both kinds of work, so a restore and a factory reset cannot
        // overlap, nor can two of the same kind.
        if (archiveLease || factoryLease) throw LocalModelLibraryError::operationInProgress();
        archiveLease = UUID::random();
        return *archiveLease;
    }
    void finishArchiveMaintenance(const UUID& lease) override {
        // A lease that is not the current one is ignored, so a late or repeated finish cannot end
        // somebody else's maintenance.
        if (archiveLease == lease) archiveLease.reset();
    }
    Task<UUID> prepareForFactoryReset() override {
        if (archiveLease || factoryLease) throw LocalModelLibraryError::operationInProgress();
        factoryLease = UUID::random();
        co_return *factoryLease;
    }
    // Removes the model's folder under `modelRoot` and marks it not installed.
    Task<std::int64_t> removeManagedForFactoryReset(CuratedModel model, UUID lease) override {
        // An empty optional differs from any lease, so a call without a started reset is refused
        // just like one with the wrong lease.
        if (factoryLease != lease) throw LocalModelLibraryError::operationInProgress();
        // Runs before anything is removed: if the hook throws, the folder and the installed mark
        // both remain.
        if (hook) hook("remove " + model.id);
        // Without a root only the bookkeeping changes. A folder that does not exist is no error
        // for `remove_all`.
        if (modelRoot) std::filesystem::remove_all(*modelRoot / model.id);
        installed.erase(model.id);
        // A fixed result, the same whether or not a folder was there.
        co_return 1;
    }
    void finishFactoryReset(const UUID& lease) override {
        if (factoryLease == lease) factoryLease.reset();
    }

    std::optional<std::filesystem::path> modelRestoreCapacityDirectory() const override { return modelRoot; }
    std::filesystem::path modelRestoreStagingParent(const UUID& lease) override {
        // The lease is checked before the disk is touched. Past this point `modelRoot` must be
        // set, because it is dereferenced without a test.
        requireArchiveLease(lease);
        std::filesystem::create_directories(*modelRoot);
        return *modelRoot;
    }
    std::filesystem::path prepareModelBatchRestoreDirectory(const UUID& lease) override {
        // Going through the staging parent also checks the lease and creates the root, which the
        // single-level `create_directory` below relies on.
        const auto folder = modelRestoreStagingParent(lease) / ".KORVEL-Model-Batch-Restore";
        // Looks at the entry itself without following links. A symbolic link to a folder therefore
        // does not count as a directory and ends in the error below, instead of being cleared as a
        // leftover stage.
        const auto status = std::filesystem::symlink_status(folder);
        if (status.type() == std::filesystem::file_type::directory) {
            // A stage left by an earlier restore is dropped with its contents, so the caller gets
            // an empty folder.
            std::filesystem::remove_all(folder);
        } else if (std::filesystem::exists(status)) {
            throw LocalModelLibraryError::destinationAlreadyExists();
        }
        std::filesystem::create_directory(folder);
        // Narrows the new folder to its owner (0700), whatever the process's umask allowed.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        return folder;
    }
    // Moves each staged folder to "<root>/<id>" and marks the model installed.
    void publishModelBatchRestore(const std::vector<std::pair<CuratedModel, std::filesystem::path>>& staged, const std::filesystem::path& stage,
                                  const UUID& lease) override {
        requireArchiveLease(lease);
        // The stage must equal the path that `prepareModelBatchRestoreDirectory` returns. The
        // paths are compared as written, not resolved, so another spelling of the same folder is
        // refused. This happens before the first rename, so a refusal moves nothing.
        if (stage != *modelRoot / ".KORVEL-Model-Batch-Restore") throw LocalModelLibraryError::installationValidationFailed("unsafe stage");
        for (const auto& [model, folder] : staged) {
            // Each model is marked only after its own folder has moved. If a rename throws, the
            // models before it stay published and marked, and the rest stay staged. The stage
            // folder itself is left for the caller.
            std::filesystem::rename(folder, *modelRoot / model.id);
            installed.insert(model.id);
        }
    }
    Task<void> restoreManagedModel(CuratedModel model, std::filesystem::path folder, UUID lease) override {
        requireArchiveLease(lease);
        // Checked against the `installed` set, not the disk, and before the move, so the incoming
        // folder stays where it was when the model is refused.
        if (installed.contains(model.id)) throw LocalModelLibraryError::modelAlreadyInstalled();
        std::filesystem::rename(folder, *modelRoot / model.id);
        installed.insert(model.id);
        co_return;
    }
    void requireArchiveLease(const UUID& lease) const {
        // Having no lease and having a different one give the same error.
        if (archiveLease != lease) throw LocalModelLibraryError::operationInProgress();
    }
    bool isInstalled(const std::string& modelID) const override { return installed.contains(modelID); }
    const std::set<std::string>& disabledModelIDs() const override { return disabled; }
    std::vector<CuratedModel> installedModels() const override {
        std::vector<CuratedModel> result;
        if (!catalogueValue) return result;
        // Follows catalogue order, not the order of installation. An identifier in `installed`
        // without a catalogue entry is skipped, although `isInstalled` says true for it.
        for (const auto& model : catalogueValue->models) {
            if (installed.contains(model.id)) result.push_back(model);
        }
        return result;
    }
    std::vector<CuratedModel> enabledInstalledModels() const override {
        auto result = installedModels();
        // Filters the installed list, so disabling a model hides it here while it still appears in
        // `installedModels`.
        std::erase_if(result, [&](const auto& model) { return disabled.contains(model.id); });
        return result;
    }
    // Given back just as the test set it, without checking that the model is installed or enabled;
    // the same holds for the protected fallback and the selection.
    std::optional<CuratedModel> preferredInstalledSessionModel() const override { return preferred; }
    std::optional<CuratedModel> protectedFallbackInstalledModel() const override { return protectedFallback; }
    // Logged as "designateProtectedFallback <id>"; `designateError`, when set, is thrown after
    // logging. Otherwise the model becomes the protected fallback.
    std::exception_ptr designateError;
    void designateProtectedFallback(const CuratedModel& model) override {
        managementCalls.push_back("designateProtectedFallback " + model.id);
        if (designateError) std::rethrow_exception(designateError);
        protectedFallback = model;
    }
    // The library's own selection; `select` is logged as "select <id>".
    std::optional<CuratedModel> selected;
    std::optional<CuratedModel> selectedInstalledModel() const override { return selected; }
    void select(const CuratedModel& model) override {
        managementCalls.push_back("select " + model.id);
        selected = model;
    }
    std::optional<CuratedModel> activeDownloadModel() const override { return activeDownload; }
    std::optional<CuratedModel> resolvedFallbackInstalledModel(const std::optional<std::string>& excluding,
                                                               const std::set<KORVELModelInputModality>& required) const override {
        if (!fallbackCandidate || (excluding && fallbackCandidate->id == *excluding)) return std::nullopt;
        const auto supported = fallbackCandidate->supportedInputModalities();
        // `std::includes` needs both ranges in sorted order, which `required` has as a std::set.
        // An empty `required` is met by any candidate, and one missing modality is enough to give
        // no fallback.
        if (!std::includes(supported.begin(), supported.end(), required.begin(), required.end())) return std::nullopt;
        return fallbackCandidate;
    }
    bool automaticModelCaching() const override { return caching; }
    // The provider is only kept, so that a test can call it and see which budget the model would
    // report.
    void setLocalMemoryBudgetGiBProvider(std::function<std::int64_t()> provider) override { budgetProvider = std::move(provider); }

    // Adds an installed catalogue model with this identifier and revision.
    CuratedModel addInstalled(const std::string& id, const std::string& revision) {
        CuratedModel model;
        model.id = id;
        model.repository = "korvel-test/" + id;
        model.displayName = id;
        model.revision = revision;
        if (!catalogueValue) catalogueValue = CuratedModelCatalogue{};
        // Call this once per identifier: a repeat adds a second catalogue entry while the
        // `installed` set still holds one, and `installedModels` would then list the model twice.
        catalogueValue->models.push_back(model);
        installed.insert(id);
        return model;
    }

    // Model management: each call logged ("setAutomaticModelCaching on", "setModelEnabled off CM-a",
    // "removeManaged CM-a protects"); the errors, when set, are thrown after logging.
    std::vector<std::string> managementCalls;
    // Answers for `managementProtection`, by model identifier. Disabling and removing do not
    // consult it here, so they go through even for a protected model.
    std::map<std::string, ModelManagementProtection> protections;
    std::exception_ptr setEnabledError;
    std::exception_ptr removeError;
    void setAutomaticModelCaching(bool enabled) override {
        managementCalls.push_back(std::string("setAutomaticModelCaching ") + (enabled ? "on" : "off"));
        caching = enabled;
    }
    std::optional<ModelManagementProtection> managementProtection(const CuratedModel& model) const override {
        auto found = protections.find(model.id);
        return found == protections.end() ? std::nullopt : std::optional<ModelManagementProtection>(found->second);
    }
    void setModelEnabled(bool enabled, const CuratedModel& model) override {
        managementCalls.push_back(std::string("setModelEnabled ") + (enabled ? "on " : "off ") + model.id);
        // Thrown before the set changes, so after a failure the log shows the attempt while the
        // model keeps its earlier state.
        if (setEnabledError) std::rethrow_exception(setEnabledError);
        if (enabled) {
            disabled.erase(model.id);
        } else {
            disabled.insert(model.id);
        }
    }
    Task<std::int64_t> removeManaged(CuratedModel model, bool protectsSelectedRoles) override {
        // `protectsSelectedRoles` affects only the log text. Unlike the factory-reset removal,
        // this needs no lease and leaves files under `modelRoot` alone.
        managementCalls.push_back("removeManaged " + model.id + (protectsSelectedRoles ? " protects" : ""));
        if (removeError) std::rethrow_exception(removeError);
        // The disabled mark and any role the model holds are kept, so a model installed again
        // under the same identifier is still disabled.
        installed.erase(model.id);
        co_return 1;
    }

    // A settings restore: the selectable Fallbacks as set, acknowledgements of the listed ids;
    // `restoreModelPreferences` logged as "restoreModelPreferences <default|-> <fallback|->
    // <disabled ids…>" and keeping the disabled set, `restorePreferencesError` thrown after logging.
    std::vector<CuratedModel> selectableFallbacks;
    std::set<std::string> acknowledged;
    std::exception_ptr restorePreferencesError;
    bool resumes = true;
    std::vector<CuratedModel> selectableFallbackModels() const override { return selectableFallbacks; }
    bool hasAcceptedAcknowledgement(const CuratedModel& model) const override { return acknowledged.contains(model.id); }
    void restoreModelPreferences(const std::optional<std::string>& defaultModelID, const std::optional<std::string>& fallbackModelID,
                                 const std::set<std::string>& disabledModelIDs) override {
        // A missing default or fallback becomes "-", which keeps the positions fixed. The set
        // lists its identifiers in sorted order: no default, fallback CM-b and disabled CM-c and
        // CM-a give "restoreModelPreferences - CM-b CM-a CM-c".
        std::string call = "restoreModelPreferences " + defaultModelID.value_or("-") + " " + fallbackModelID.value_or("-");
        for (const std::string& id : disabledModelIDs) call += " " + id;
        managementCalls.push_back(call);
        if (restorePreferencesError) std::rethrow_exception(restorePreferencesError);
        // Replaces the whole set rather than adding to it. The default and fallback are only
        // logged; `preferred` and `protectedFallback` keep their values.
        disabled = disabledModelIDs;
    }
    bool automaticallyResumesInterruptedDownloads() const override { return resumes; }
    void setAutomaticallyResumesInterruptedDownloads(bool enabled) override {
        managementCalls.push_back(std::string("setAutomaticallyResumesInterruptedDownloads ") + (enabled ? "on" : "off"));
        resumes = enabled;
    }
    // Logged as "clearDisabledModelIDs".
    void clearDisabledModelIDs() override {
        managementCalls.push_back("clearDisabledModelIDs");
        disabled.clear();
    }
};

// Answers provider lookups from two separate maps, both keyed by connection identifier. A
// connection can be listed without a credential, and a credential can be found for a connection
// that is not listed.
class FakeProviders final : public ProviderConnectionStore {
public:
    std::map<UUID, ProviderConnection> connections;
    std::optional<KORVELProviderTarget> defaultTargetValue;

    std::optional<KORVELProviderTarget> defaultTarget() const override { return defaultTargetValue; }
    std::optional<ProviderConnection> connection(const UUID& id) const override {
        auto found = connections.find(id);
        if (found == connections.end()) return std::nullopt;
        return found->second;
    }
    // The saved credential of each connection; `credentialError`, when set, is thrown instead.
    std::map<UUID, std::string> credentials;
    std::exception_ptr credentialError;
    std::optional<std::string> credential(const ProviderConnection& connection, const std::string& replacement) const override {
        // The order decides the answer: the injected error comes first, then a non-empty
        // replacement, and only then the saved credential. With "a" saved, a replacement "b" gives
        // "b" and an empty one gives "a"; nothing is stored either way.
        if (credentialError) std::rethrow_exception(credentialError);
        if (!replacement.empty()) return replacement;
        auto found = credentials.find(connection.id);
        if (found == credentials.end()) return std::nullopt;
        return found->second;
    }
};

// Keeps the private mode switch as a plain flag that starts off and that a test can also set
// directly.
class FakePrivateMode final : public PrivateModePreferences {
public:
    bool enabled = false;
    bool isEnabled() const override { return enabled; }
    void setEnabled(bool value) override { enabled = value; }
};

// User defaults in memory that count their writes. Booleans are counted but not kept. Observers
// hear a write that changed what the key holds, as every store's do.
class CountingDefaults final : public UserDefaults {
public:
    // Counts write calls, not changes: storing 5 twice under one key makes two writes but a single
    // notification.
    int writes = 0;
    // `std::less<>` lets the lookups take a string_view without building a string. The setters
    // keep a key in at most one of the three maps; a test that fills the maps directly has to keep
    // to that itself.
    std::map<std::string, std::int64_t, std::less<>> integers;
    std::map<std::string, std::string, std::less<>> texts;
    std::map<std::string, std::vector<std::uint8_t>, std::less<>> datas;

    std::optional<bool> boolean(std::string_view) const override { return std::nullopt; }
    std::optional<std::int64_t> integer(std::string_view key) const override {
        auto found = integers.find(key);
        return found == integers.end() ? std::nullopt : std::optional<std::int64_t>(found->second);
    }
    std::optional<std::string> text(std::string_view key) const override {
        auto found = texts.find(key);
        return found == texts.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    std::optional<std::vector<std::uint8_t>> data(std::string_view key) const override {
        auto found = datas.find(key);
        return found == datas.end() ? std::nullopt : std::optional<std::vector<std::uint8_t>>(found->second);
    }
    void setBoolean(std::string_view, bool) override { ++writes; }
    void setInteger(std::string_view key, std::int64_t value) override {
        ++writes;
        // Clearing the other maps makes the new value replace one of another type: after an
        // integer 1 and then the text "1" under the same key, `integer` gives nothing and `text`
        // gives "1". That counts as a change even though the characters look alike.
        changing(key, [&] {
            texts.erase(std::string(key));
            datas.erase(std::string(key));
            integers[std::string(key)] = value;
        });
    }
    void setText(std::string_view key, std::string_view value) override {
        ++writes;
        changing(key, [&] {
            integers.erase(std::string(key));
            datas.erase(std::string(key));
            texts[std::string(key)] = std::string(value);
        });
    }
    void setData(std::string_view key, const std::vector<std::uint8_t>& value) override {
        ++writes;
        changing(key, [&] {
            integers.erase(std::string(key));
            texts.erase(std::string(key));
            datas[std::string(key)] = value;
        });
    }
    void remove(std::string_view key) override {
        ++writes;
        // Removing a key that holds nothing still counts as a write, but observers hear nothing.
        changing(key, [&] {
            integers.erase(std::string(key));
            texts.erase(std::string(key));
            datas.erase(std::string(key));
        });
    }
    // Integers as their digits, texts quoted without escapes: enough for the values tests use.
    std::optional<std::string> rawValue(std::string_view key) const override {
        if (auto found = integers.find(key); found != integers.end()) return std::to_string(found->second);
        if (auto found = texts.find(key); found != texts.end()) return "\"" + found->second + "\"";
        // Bytes have no raw form here, so a key holding data looks the same as an absent one.
        // Passing that empty result on to `setRawValue` would remove the key.
        return std::nullopt;
    }
    void setRawValue(std::string_view key, const std::optional<std::string>& json) override {
        // The three branches each go through another setter, which counts the write and notifies,
        // so nothing is counted here.
        if (!json) return remove(key);
        // The size test keeps a lone quote, whose front and back are the same character, from
        // passing as an empty text. A quoted on has 4 characters, and the middle 2 are stored.
        if (json->size() >= 2 && json->front() == '"' && json->back() == '"') return setText(key, json->substr(1, json->size() - 2));
        // `std::stoll` throws on input without leading digits, such as true, before any write is
        // counted. It stops at the first character that is no digit, so 3.5 is stored as 3.
        setInteger(key, std::stoll(*json));
    }
    void removePersistentDomain(std::string_view) override {
        // Clearing counts as one write, however many keys were held, and the domain's name plays
        // no part.
        ++writes;
        // The keys are gathered before the maps are emptied, since afterwards nothing would tell
        // which ones changed. The set names a key once even if it sits in several maps.
        std::set<std::string> keys;
        for (const auto& [key, value] : integers) keys.insert(key);
        for (const auto& [key, value] : texts) keys.insert(key);
        for (const auto& [key, value] : datas) keys.insert(key);
        integers.clear();
        texts.clear();
        datas.clear();
        // Observers are told only after all the maps are empty, so one that reads another key at
        // this point does not see a value about to vanish.
        for (const auto& key : keys) notifyObservers(key);
    }

private:
    using Held = std::tuple<std::optional<std::int64_t>, std::optional<std::string>, std::optional<std::vector<std::uint8_t>>>;
    // Copies what all three maps hold for the key, so comparing two snapshots notices a change of
    // type as well as of value.
    Held held(std::string_view key) const { return {integer(key), text(key), data(key)}; }
    template <class Change>
    void changing(std::string_view key, Change&& change) {
        // Has to be taken before the change runs, or there would be nothing to compare with.
        // Observers are called last and therefore read the new value.
        const Held before = held(key);
        change();
        if (held(key) != before) notifyObservers(key);
    }
};

}  // namespace korvel::test
