#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Companion/CompanionPreferences.h"
#include "Providers/ProviderCredentialMemoryStore.h"
#include "Providers/StoredProviderConnectionStore.h"
#include "Support/CompanionDoubles.h"
#include "Support/ProviderConnectionDrafts.h"
#include "Support/WorkspaceFixture.h"

namespace korvel::test {

// A loaded workspace with the application's companion model operations. The library's catalogue
// is "CM-a" ("Alpha", rev-1, preferred) and "CM-b" ("Bravo", rev-1), both installed; the saved
// Client store in the test's folder holds "Lab" offering "m1" and "m2". The companion's desktop
// state is a double over real preferences: its conversation is `conversation`, shown in its
// window, and the current character is `oska`.
class CompanionModelFixture : public WorkspaceFixture {
public:
    std::shared_ptr<RecordingCompanion> companion = std::make_shared<RecordingCompanion>();
    CompanionPreferences preferences{defaults, "en-US"};
    std::shared_ptr<StoredProviderConnectionStore> store;
    CuratedModel alpha;
    CuratedModel bravo;
    ProviderConnection lab;
    KORVELSession conversation = sampleSession("Conversation", Date{1});
    // The model's attachment import, when a test gives one before `makeCompanionWorkspace`.
    std::shared_ptr<AttachmentImportService> attachmentImport;

    // Call first, before anything else of the fixture.
    void makeCompanionWorkspace() {
        alpha = localModels->addInstalled("CM-a", "rev-1");
        alpha.displayName = "Alpha";
        bravo = localModels->addInstalled("CM-b", "rev-1");
        bravo.displayName = "Bravo";
        localModels->catalogueValue->models = {alpha, bravo};
        localModels->preferred = alpha;
        store = onMain([&] {
            return std::make_shared<StoredProviderConnectionStore>(executor, folder / "Client" / "Connections.json",
                                                                   std::make_shared<ProviderCredentialMemoryStore>());
        });
        lab = onMain([&] { return store->save(draftConnection("Lab"), "key"); });

        companion->ownPreferences = &preferences;
        companion->conversation = conversation.id;
        companion->windowSession = conversation.id;
        conversation.companionCharacter = CompanionCharacter::oska;

        auto c = collaborators();
        c.providers = store;
        c.companionDesktopState = companion;
        if (attachmentImport) c.attachmentImportService = attachmentImport;
        auto& m = make(std::move(c));
        onMain([&] {
            m.isSessionStoreLoaded.set(true);
            m.didLoadSessionStoreSuccessfully.set(true);
            m.sessions.set({conversation});
        });
    }

    // The companion's preferences go before the fixture's model, which may still read them: call
    // before the fixture ends.
    void endCompanionWorkspace() {
        executor.runUntilIdle();
        model.reset();
    }

    CompanionModelChoice localA() const { return CompanionModelChoice::local("CM-a", "rev-1"); }
    CompanionModelChoice localB() const { return CompanionModelChoice::local("CM-b", "rev-1"); }
    CompanionModelChoice client(const std::string& modelID = "m1") const { return CompanionModelChoice::provider(lab.id, modelID); }

    KORVELSession stored(const UUID& id) { return *onMain([&] { return model->session(id); }); }
    KORVELSession storedConversation() { return stored(conversation.id); }
    std::size_t saves(const UUID& id) {
        executor.runUntilIdle();
        const auto calls = repository->calls();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "save session " + id.uuidString()));
    }
    std::optional<CompanionModelChoice> choiceOf(CompanionCharacter character) { return onMain([&] { return preferences.modelChoice(character); }); }
    void storeChoice(std::optional<CompanionModelChoice> choice, CompanionCharacter character = CompanionCharacter::oska) {
        onMain([&] { preferences.setModelChoice(std::move(choice), character); });
    }
    bool apply() {
        const bool applied = onMain([&] { return model->applyCompanionModel(*companion); });
        executor.runUntilIdle();
        return applied;
    }
    bool isApplied() { return onMain([&] { return model->companionModelIsApplied(*companion); }); }
    bool select(std::optional<CompanionModelChoice> choice, std::optional<CompanionCharacter> character = std::nullopt) {
        const bool accepted = onMain([&] {
            return character ? model->selectCompanionModel(choice, *character, *companion) : model->selectCompanionModel(choice, *companion);
        });
        executor.runUntilIdle();
        return accepted;
    }
    void openCall() {
        companion->callSession = UUID::random();
        companion->callStart = Date{2};
    }
    void setSessions(std::vector<KORVELSession> list) {
        onMain([&] { model->sessions.set(std::move(list)); });
    }
};

}  // namespace korvel::test
