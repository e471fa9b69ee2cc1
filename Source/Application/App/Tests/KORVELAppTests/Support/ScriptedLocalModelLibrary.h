/*
 * Separates what a test sets from what the views ask for: the test writes the `Observed`
 * properties, the query methods read them back, and the operations append a line to `calls`. An
 * operation does not carry out its effect, so a test that wants to see the result of an install or
 * a selection sets the matching properties itself. Queries that return whole models join three
 * properties: an id is looked up in the catalogue and then checked against the states. `relay_`
 * turns property changes into the library's own change notice.
 */
#pragma once

// A Local model library for the Local models views and their presentation: every observable
// property is an `Observed` of its own registrar that a test sets (reads are tracked, writes heard
// by ObservationBridge and by `changes()`), the queries answer from those properties, and every
// operation is recorded with its arguments ("install CM-a terms network", "pauseInstallation")
// instead of doing anything. Construct, use and destroy it on the main executor.

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"
#include "LocalModels/LocalModelLibrary.h"

namespace korvel::test {

class ScriptedLocalModelLibrary final : public LocalModelLibrary {
    ObservationRegistrar registrar_;  // first: the properties below are its

public:
    explicit ScriptedLocalModelLibrary(Executor& mainExecutor) : registrar_(mainExecutor) {
        // Passes on the `didChange` phase alone, so listeners of `changes()` run when the new
        // value can already be read. The callback captures `this`, which ties it to this object's
        // address and lifetime.
        relay_ = registrar_.observe("", [this](std::string_view, ObservationPhase phase) {
            if (phase == ObservationPhase::didChange) changes().notifyChanged();
        });
    }

    // ---- What a test sets ----
    Observed<std::optional<CuratedModelCatalogue>> catalogueValue{registrar_, "catalogue"};
    // A model without an entry counts as not installed. Being in the catalogue is not enough for
    // the queries that return installed models; they need an entry here as well.
    Observed<std::map<std::string, LocalModelState>> statesValue{registrar_, "states"};
    // Holds an id, not a model. `selectedModelID` gives it back as it stands, while
    // `selectedInstalledModel` gives none until the catalogue lists the model and its state is
    // installed. The preferred and protected Fallback ids below follow the same pattern.
    Observed<std::optional<std::string>> selectedModelIDValue{registrar_, "selectedModelID"};
    Observed<std::optional<std::string>> preferredSessionModelIDValue{registrar_, "preferredSessionModelID"};
    Observed<std::optional<std::string>> protectedFallbackModelIDValue{registrar_, "protectedFallbackModelID"};
    Observed<std::set<std::string>> disabledModelIDsValue{registrar_, "disabledModelIDs"};
    Observed<bool> automaticModelCachingValue{registrar_, "automaticModelCaching", true};
    Observed<bool> automaticallyResumesValue{registrar_, "automaticallyResumesInterruptedDownloads", true};
    Observed<std::optional<std::string>> operationModelIDValue{registrar_, "operationModelID"};
    Observed<std::map<std::string, LocalModelInstallStage>> installStagesValue{registrar_, "installStageByModelID"};
    Observed<std::map<std::string, LocalModelTransferProgress>> transferProgressValue{registrar_, "transferProgressByModelID"};
    Observed<std::vector<ManagedModelDownloadQueueItem>> downloadQueueValue{registrar_, "downloadQueue"};
    Observed<std::optional<std::string>> downloadQueueNoticeValue{registrar_, "downloadQueueNotice"};
    Observed<std::optional<std::string>> errorMessageValue{registrar_, "errorMessage"};
    // Answers both `blockingDownloadModel` and `activeDownloadModel`, so in this double the two
    // cannot differ. It is independent of the queue, the stages and the progress, which a test
    // sets separately.
    Observed<std::optional<CuratedModel>> blockingDownloadModelValue{registrar_, "blockingDownloadModel"};
    // The models whose terms are on record.
    Observed<std::set<std::string>> acknowledgedModelIDs{registrar_, "acknowledgedModelIDs"};
    // Why each model may not be disabled or removed; a model without an entry is free.
    Observed<std::map<std::string, ModelManagementProtection>> protectionsValue{registrar_, "protections"};
    // The model `smallestEnabledInstalledModel` names while it is installed and enabled.
    Observed<std::optional<std::string>> smallestEnabledModelIDValue{registrar_, "smallestEnabledInstalledModel"};
    // The enabled installed models offered as Fallback.
    Observed<std::vector<std::string>> selectableFallbackModelIDsValue{registrar_, "selectableFallbackModels"};
    // The explicit Fallback, while it is installed.
    Observed<std::optional<std::string>> explicitFallbackModelIDValue{registrar_, "explicitFallbackModelID"};
    // What `selectFallbackModel` answers.
    bool acceptsFallback = true;

    // Every operation, in order.
    std::vector<std::string> calls;
    // How often `hasAcceptedAcknowledgement` was asked.
    mutable int acknowledgementQueries = 0;

    // Makes a catalogue of `models`, in this order.
    void setCatalogue(std::vector<CuratedModel> models) {
        // Starts from a fresh catalogue, so a second call replaces the earlier models instead of
        // adding to them. States are left alone: entries for models no longer listed stay, but the
        // installed-model queries skip them.
        CuratedModelCatalogue catalogue;
        catalogue.models = std::move(models);
        catalogueValue.set(std::move(catalogue));
    }
    // Sets one model's state.
    void setState(const std::string& modelID, LocalModelState state) {
        // Replaces the entry if the model has one and leaves the other models' states as they
        // were. The id is not checked against the catalogue.
        statesValue.modify([&](auto& states) { states.insert_or_assign(modelID, std::move(state)); });
    }
    // Puts the model at the end of the download queue.
    void enqueue(const CuratedModel& model) {
        // Does not look for an earlier entry, so queueing a model twice gives two items with
        // different random ids, and `queuePosition` reports the first of them.
        downloadQueueValue.modify([&](auto& queue) {
            ManagedModelDownloadQueueItem item;
            item.id = UUID::random();
            item.modelID = model.id;
            item.repository = model.repository;
            item.revision = model.revision.value_or("");
            queue.push_back(std::move(item));
        });
    }

    // ---- The seam ----
    ObservationRegistrar* registrar() override { return &registrar_; }
    const std::optional<CuratedModelCatalogue>& catalogue() const override { return catalogueValue(); }
    // True for the `installed` case alone; a missing entry or any other state gives false. The
    // iterator is compared with `end()` from a second read, so both reads must reach the same map.
    bool isInstalled(const std::string& modelID) const override {
        const auto found = statesValue().find(modelID);
        return found != statesValue().end() && found->second.kind() == LocalModelState::Case::installed;
    }
    const std::set<std::string>& disabledModelIDs() const override { return disabledModelIDsValue(); }
    std::vector<CuratedModel> installedModels() const override {
        std::vector<CuratedModel> result;
        // Without a catalogue this returns before any state is read, so an observer has tracked
        // the catalogue alone at that point. Setting one is then the change that makes it ask
        // again.
        if (!catalogue()) return result;
        // Walks the catalogue rather than the states, so the result keeps catalogue order and
        // leaves out a model that has an installed state but no catalogue entry.
        for (const CuratedModel& model : catalogue()->models) {
            if (isInstalled(model.id)) result.push_back(model);
        }
        return result;
    }
    std::vector<CuratedModel> enabledInstalledModels() const override {
        auto result = installedModels();
        // With CM-a, CM-b and CM-c installed and CM-b disabled, this leaves CM-a and CM-c in
        // catalogue order.
        std::erase_if(result, [&](const CuratedModel& model) { return disabledModelIDs().contains(model.id); });
        return result;
    }
    // Does not look at the disabled ids, so a disabled model is still returned while it is
    // installed.
    std::optional<CuratedModel> preferredInstalledSessionModel() const override { return installedModel(preferredSessionModelIDValue()); }
    std::optional<CuratedModel> protectedFallbackInstalledModel() const override { return installedModel(protectedFallbackModelIDValue()); }
    std::optional<std::string> preferredSessionModelID() const override { return preferredSessionModelIDValue(); }
    std::optional<std::string> protectedFallbackModelID() const override { return protectedFallbackModelIDValue(); }
    // Leaves `protectedFallbackModelIDValue` as it was; a test that expects the new role to show
    // has to set that property too.
    void designateProtectedFallback(const CuratedModel& model) override { calls.push_back("designateProtectedFallback " + model.id); }
    std::optional<CuratedModel> selectedInstalledModel() const override { return installedModel(selectedModelIDValue()); }
    void select(const CuratedModel& model) override { calls.push_back("select " + model.id); }
    std::optional<CuratedModel> resolvedFallbackInstalledModel(const std::optional<std::string>&,
                                                               const std::set<KORVELModelInputModality>&) const override {
        // Answers none whatever the arguments and properties are, so setting a Fallback id has no
        // effect on this query.
        return std::nullopt;
    }
    bool automaticModelCaching() const override { return automaticModelCachingValue(); }
    std::optional<CuratedModel> activeDownloadModel() const override { return blockingDownloadModelValue(); }
    // Drops the provider without calling it or adding a line to `calls`.
    void setLocalMemoryBudgetGiBProvider(std::function<std::int64_t()>) override {}
    void setAutomaticModelCaching(bool enabled) override {
        calls.push_back(std::string("setAutomaticModelCaching ") + (enabled ? "on" : "off"));
    }
    std::optional<ModelManagementProtection> managementProtection(const CuratedModel& model) const override {
        const auto found = protectionsValue().find(model.id);
        if (found == protectionsValue().end()) return std::nullopt;
        return found->second;
    }
    void setModelEnabled(bool enabled, const CuratedModel& model) override {
        calls.push_back(std::string("setModelEnabled ") + (enabled ? "on " : "off ") + model.id);
    }
    // The model is taken by value, so the coroutine owns its copy and does not depend on the
    // caller's object staying alive. The result is 0 for each removal, and the model's state stays
    // as it was.
    Task<std::int64_t> removeManaged(CuratedModel model, bool protectsSelectedRoles) override {
        calls.push_back("removeManaged " + model.id + (protectsSelectedRoles ? " protects" : ""));
        co_return 0;
    }

    const std::map<std::string, LocalModelState>& states() const override { return statesValue(); }
    const std::optional<std::string>& selectedModelID() const override { return selectedModelIDValue(); }
    const std::optional<std::string>& operationModelID() const override { return operationModelIDValue(); }
    const std::map<std::string, LocalModelInstallStage>& installStageByModelID() const override { return installStagesValue(); }
    const std::map<std::string, LocalModelTransferProgress>& transferProgressByModelID() const override { return transferProgressValue(); }
    const std::vector<ManagedModelDownloadQueueItem>& downloadQueue() const override { return downloadQueueValue(); }
    const std::optional<std::string>& downloadQueueNotice() const override { return downloadQueueNoticeValue(); }
    std::optional<CuratedModel> blockingDownloadModel() const override { return blockingDownloadModelValue(); }
    const std::optional<std::string>& errorMessage() const override { return errorMessageValue(); }
    // Unlike the operations that only add a line to `calls`, this one writes its property, so the
    // views see the message change or, with none given, disappear. It leaves no line in `calls`.
    void setErrorMessage(std::optional<std::string> value) override { errorMessageValue.set(std::move(value)); }
    bool automaticallyResumesInterruptedDownloads() const override { return automaticallyResumesValue(); }
    std::optional<std::size_t> queuePosition(const CuratedModel& model) const override {
        const auto& queue = downloadQueueValue();
        const auto found = std::find_if(queue.begin(), queue.end(), [&](const auto& item) { return item.modelID == model.id; });
        if (found == queue.end()) return std::nullopt;
        // Positions count from one: in a queue of CM-a, CM-b and CM-c, the last has offset 2 and
        // position 3. A model outside the queue gets none, not 0.
        return static_cast<std::size_t>(found - queue.begin()) + 1;
    }
    bool hasAcceptedAcknowledgement(const CuratedModel& model) const override {
        // Counts before the lookup, so questions about models without accepted terms count too.
        // The counter is a plain mutable int, not an `Observed`, so a tracked read can raise it
        // without announcing a change.
        ++acknowledgementQueries;
        return acknowledgedModelIDs().contains(model.id);
    }
    void install(const CuratedModel& model, bool acceptedTerms, bool authorizedNetworkDownload) override {
        // Each flag adds its word only when true, in this fixed order: no terms but an authorized
        // download gives "install CM-a network".
        calls.push_back("install " + model.id + (acceptedTerms ? " terms" : "") + (authorizedNetworkDownload ? " network" : ""));
    }
    void removeFromDownloadQueue(const CuratedModel& model) override { calls.push_back("removeFromDownloadQueue " + model.id); }
    void clearDownloadQueueNotice() override { calls.push_back("clearDownloadQueueNotice"); }
    void pauseInstallation() override { calls.push_back("pauseInstallation"); }
    void cancelInstallation() override { calls.push_back("cancelInstallation"); }
    void discardPausedInstallation(const CuratedModel& model) override { calls.push_back("discardPausedInstallation " + model.id); }
    void pauseAutomaticResume(const CuratedModel& model) override { calls.push_back("pauseAutomaticResume " + model.id); }
    void clearSelection() override { calls.push_back("clearSelection"); }
    void setAutomaticallyResumesInterruptedDownloads(bool enabled) override {
        calls.push_back(std::string("setAutomaticallyResumesInterruptedDownloads ") + (enabled ? "on" : "off"));
    }

    // ---- Model roles: recorded ("selectPreferredSessionModel CM-a", "clearPreferredSessionModel",
    // "selectFallbackModel CM-a", "useAutomaticFallbackModel"); nothing else changes ----
    std::optional<CuratedModel> smallestEnabledInstalledModel() const override {
        const auto model = installedModel(smallestEnabledModelIDValue());
        // No sizes are compared: the test names the model, and this only withholds it when it is
        // not installed or is disabled.
        if (!model || disabledModelIDs().contains(model->id)) return std::nullopt;
        return model;
    }
    std::vector<CuratedModel> selectableFallbackModels() const override {
        std::vector<CuratedModel> result;
        // Keeps the order the test gave, not that of the catalogue. For CM-c, CM-a and CM-b with
        // CM-a disabled, the result is CM-c and CM-b. An id listed twice is returned twice.
        for (const std::string& id : selectableFallbackModelIDsValue()) {
            // `installedModel` returns a copy, so moving out of it leaves the catalogue intact.
            if (auto model = installedModel(id); model && !disabledModelIDs().contains(id)) result.push_back(std::move(*model));
        }
        return result;
    }
    // Checks for installation but not for the disabled ids, unlike the two queries above.
    std::optional<CuratedModel> explicitFallbackInstalledModel() const override { return installedModel(explicitFallbackModelIDValue()); }
    void selectPreferredSessionModel(const CuratedModel& model) override { calls.push_back("selectPreferredSessionModel " + model.id); }
    void clearPreferredSessionModel() override { calls.push_back("clearPreferredSessionModel"); }
    bool selectFallbackModel(const CuratedModel& model) override {
        // Recorded before the answer, so a refused choice is in `calls` as well. Accepting it does
        // not change `explicitFallbackModelIDValue`.
        calls.push_back("selectFallbackModel " + model.id);
        return acceptsFallback;
    }
    void useAutomaticFallbackModel() override { calls.push_back("useAutomaticFallbackModel"); }

private:
    // The shared lookup behind the queries that start from an id. It gives none when the id is
    // unset, when there is no catalogue, when the catalogue lacks the model, or when its state is
    // not installed. Disabled models pass, so a caller that must leave them out checks that
    // itself.
    std::optional<CuratedModel> installedModel(const std::optional<std::string>& id) const {
        if (!id || !catalogue()) return std::nullopt;
        for (const CuratedModel& model : catalogue()->models) {
            if (model.id == *id && isInstalled(model.id)) return model;
        }
        return std::nullopt;
    }

    // Declared last and therefore destroyed first, while the registrar and the properties it
    // listens to still exist.
    ObservationRegistrar::Subscription relay_;
};

}  // namespace korvel::test
