#pragma once

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Workspace/WorkspaceWindowState.h"
#include "Support/WorkspaceFixture.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel::test {

// Client connections kept in the order they were added.
class OrderedProviders final : public ProviderConnectionStore {
public:
    std::vector<ProviderConnection> stored;

    std::optional<KORVELProviderTarget> defaultTarget() const override { return std::nullopt; }
    std::optional<ProviderConnection> connection(const UUID& id) const override {
        for (const auto& candidate : stored) {
            if (candidate.id == id) return candidate;
        }
        return std::nullopt;
    }
    std::optional<std::string> credential(const ProviderConnection&, const std::string&) const override { return std::nullopt; }
    std::vector<ProviderConnection> connections() const override { return stored; }
};

// An import service that takes files as the import pipeline will: it records each import and
// each verification and answers as told. `duringVerification` runs inside each check, as if the
// user acted while the file was read.
class RecordingImportService final : public AttachmentImportService {
public:
    bool available = true;
    std::vector<std::vector<std::filesystem::path>> imports;
    std::vector<bool> scannedPDFAllowed;
    KORVELAttachmentImportResult answer;
    std::vector<KORVELAttachmentReference> verified;
    std::map<UUID, KORVELManagedAttachmentVerification> verifications;  // verified unless named here
    std::function<void()> duringVerification;
    std::function<void()> duringImport;

    bool isAvailable() const override { return available; }
    Task<KORVELAttachmentImportResult> importFiles(std::vector<std::filesystem::path> files, UUID, std::vector<KORVELAcceptedAttachment>,
                                                   std::set<KORVELModelInputModality>, std::optional<std::string>, bool allowScannedPDF,
                                                   std::optional<std::filesystem::path>) override {
        imports.push_back(std::move(files));
        scannedPDFAllowed.push_back(allowScannedPDF);
        if (duringImport) duringImport();
        co_return answer;
    }
    Task<KORVELManagedAttachmentVerification> verifyManagedCopy(KORVELAttachmentReference reference, UUID,
                                                               std::optional<std::filesystem::path>) override {
        verified.push_back(reference);
        if (duringVerification) duringVerification();
        const auto found = verifications.find(reference.id);
        co_return found == verifications.end() ? KORVELManagedAttachmentVerification::verified(reference.byteCount.value_or(0))
                                               : found->second;
    }
    void removeManagedSessionCopies(const UUID&) override {}
    void removePendingAttachmentCommit(const UUID&, const UUID&, const std::optional<std::filesystem::path>&) override {}
};

// A loaded workspace model with one Session in it, the window state of one window and a view
// model over them. Every member must be used inside `onMain`.
struct SessionViewModelFixture {
    WorkspaceFixture workspace;
    std::shared_ptr<OrderedProviders> providers = std::make_shared<OrderedProviders>();
    std::unique_ptr<WorkspaceWindowState> window;
    std::unique_ptr<SessionWorkspaceViewModel> view;
    KORVELSession session = sampleSession("Notes", Date{1000});
    std::shared_ptr<RecordingImportService> imports = std::make_shared<RecordingImportService>();
    // Changes the model's collaborators before it is made.
    std::function<void(WorkspaceModel::Collaborators&)> configure;
    // What the fixture's view model is given.
    SessionWorkspaceViewModel::Given given;

    WorkspaceModel& model() { return *workspace.model; }

    // Makes the model, stores `session` in it and builds the view model.
    void make() {
        auto collaborators = workspace.collaborators();
        collaborators.providers = providers;
        collaborators.attachmentImportService = imports;
        if (configure) configure(collaborators);
        workspace.make(std::move(collaborators));
        workspace.onMain([&] {
            model().isSessionStoreLoaded.set(true);
            model().didLoadSessionStoreSuccessfully.set(true);
            model().sessions.set({session});
            window = std::make_unique<WorkspaceWindowState>(workspace.executor, UUID::random(), session.id, false);
            view = std::make_unique<SessionWorkspaceViewModel>(model(), *window, session, workspace.defaults, given);
        });
    }

    // Replaces the Session in the model and in the view.
    void update(KORVELSession changed) {
        session = std::move(changed);
        model().sessions.set({session});
        view->setSession(session);
    }

    // An installed catalogue model the Session selects.
    CuratedModel selectLocalModel(const std::string& id, std::optional<std::vector<KORVELModelInputModality>> modalities = std::nullopt) {
        CuratedModel added = workspace.localModels->addInstalled(id, "rev-" + id);
        added.displayName = id;
        added.inputModalities = modalities;
        added.contextWindowTokens = 8192;
        workspace.localModels->catalogueValue->models.back() = added;
        KORVELSession changed = session;
        changed.selectedModelID = id;
        changed.selectedModelRevision = added.revision;
        update(changed);
        return added;
    }

    ~SessionViewModelFixture() {
        workspace.onMain([&] {
            view.reset();
            window.reset();
        });
    }
};

// A connection with these models (enabled unless named in `disabled`).
inline ProviderConnection connectionWith(const std::string& name, std::vector<ProviderModelChoice> models, bool enabled = true) {
    ProviderConnection connection;
    connection.id = UUID::random();
    connection.version = UUID::random();
    connection.name = name;
    connection.baseURL = "https://models.example";
    connection.enabled = enabled;
    connection.models = std::move(models);
    return connection;
}

inline ProviderModelChoice choice(const std::string& id, bool favourite = false,
                                  std::optional<ProviderImageInputMode> mode = std::nullopt) {
    ProviderModelChoice value;
    value.id = id;
    value.enabled = true;
    value.favourite = favourite;
    value.imageInputMode = mode;
    return value;
}

// A media attachment without managed metadata, so its managed reference is invalid.
inline KORVELAcceptedAttachment mediaAttachment(const std::string& name, KORVELAttachmentFormat format) {
    KORVELAcceptedAttachment value = textAttachment(name);
    value.format = format;
    value.extractedText.clear();
    value.extractedCharacterCount = 0;
    value.byteCount = 2048;
    return value;
}

}  // namespace korvel::test
