#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "Application/Companion/CompanionCallController.h"
#include "Application/Companion/CompanionCallWorkspace.h"
#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Error.h"
#include "Support/TemporaryUserDefaults.h"

namespace korvel::test {

// The voice call's workspace as a test sets it: every answer is a field, and what the call does
// is logged in `calls` ("cancelGeneration", "beginPreparation", "endPreparation", "prepare",
// "commit", "remove"). The companion state's call steps go to the state with `model`, which the
// state doubles ignore. The call's files: `prepare`, `commit` and `remove`, when set, do the work.
class ScriptedCallWorkspace final : public CompanionCallWorkspace {
public:
    // Both arguments are kept as references, so the executor and the model must outlive this
    // object.
    ScriptedCallWorkspace(TestExecutor& executor, WorkspaceModel& model) : executor_(executor), model_(model) {}

    // These flags start at true, so a test turns off just the check it examines. `sessions` starts
    // empty, so a lookup finds nothing until a test adds the call's Session.
    bool storeLoaded = true;
    bool maintenanceAllowed = true;
    bool sendAllowed = true;
    bool readerFeature = true;
    std::map<UUID, KORVELSession> sessions;
    // The issue of each choice; a choice not listed has none.
    std::function<std::optional<std::string>(const std::optional<CompanionModelChoice>&)> modelIssue;
    // The two request fields are independent: an entry here makes `isRequestActive` true, but
    // `companionActiveRequestID` stays empty until `activeRequestIDs` has an entry for the same
    // Session.
    std::set<UUID> activeRequestSessions;
    std::map<UUID, UUID> activeRequestIDs;
    // Returned for whichever Session is asked about, because `pendingSubmission` ignores its
    // argument.
    std::optional<PendingSessionSubmission> pending;
    bool acceptsPrompt = true;
    // What a typed request of any Session would ask for (0: automatic).
    std::int64_t outputBudget = 0;
    // Runs inside an accepted `sendPrompt`, as the workspace would capture the turn.
    std::function<void(const UUID& sessionID)> onSend;
    // The arguments of one `sendPrompt`, copied so that a test can check them after the caller's
    // own values are gone.
    struct Sent {
        std::string prompt;
        UUID sessionID;
        KORVELContextStrategy strategy = KORVELContextStrategy::summaryPlusRecent;
        std::int64_t maxOutputTokens = -1;
        std::vector<KORVELAcceptedAttachment> attachments;
        std::unordered_set<UUID> excluded;
        KORVELPDFProcessingMode pdfProcessingMode = KORVELPDFProcessingMode::automatic;
        std::optional<KORVELCompanionCharacter> character;
    };
    std::vector<Sent> sent;
    std::vector<std::string> calls;

    // Takes precedence over `selection`: while it is set, asking for a selection throws and
    // `selection` is not read.
    std::optional<std::string> selectionFailure;
    std::optional<CompanionVoiceAttachmentSelection> selection;
    bool beginsPreparation = true;
    // If one of these functions is a lambda coroutine with captures, leave it in place until its
    // task ends. Assigning a new function destroys the closure from which the suspended coroutine
    // reads its captures.
    std::function<Task<std::vector<KORVELAcceptedAttachment>>(CompanionVoiceAttachmentSelection, UUID)> prepare;
    std::function<Task<void>(UUID, std::vector<KORVELAcceptedAttachment>)> commit;
    std::function<Task<void>(std::vector<KORVELAcceptedAttachment>, UUID)> remove;
    std::vector<KORVELAcceptedAttachment> removed;

    Executor& mainExecutor() const override { return executor_; }
    std::optional<KORVELSession> session(const std::optional<UUID>& sessionID) const override {
        if (!sessionID) return std::nullopt;
        const auto found = sessions.find(*sessionID);
        return found == sessions.end() ? std::nullopt : std::optional<KORVELSession>(found->second);
    }
    bool isSessionStoreLoaded() const override { return storeLoaded; }
    bool canPerformBackupMaintenance() const override { return maintenanceAllowed; }
    bool canSend(const UUID&) const override { return sendAllowed; }
    // Answers true for the Session reader alone, and only when asked with no capabilities; a
    // question about another feature or with a capability gets false even while `readerFeature` is
    // true.
    bool featureEnabled(const FeatureID& feature, const std::set<std::string, std::less<>>& capabilities) const override {
        return feature == FeatureID::sessionReader && capabilities.empty() && readerFeature;
    }
    std::optional<std::string> companionModelIssue(const std::optional<CompanionModelChoice>& choice) const override {
        return modelIssue ? modelIssue(choice) : std::nullopt;
    }
    bool isRequestActive(const UUID& sessionID) const override { return activeRequestSessions.contains(sessionID); }
    std::optional<UUID> companionActiveRequestID(const UUID& sessionID) const override {
        const auto found = activeRequestIDs.find(sessionID);
        return found == activeRequestIDs.end() ? std::nullopt : std::optional<UUID>(found->second);
    }
    std::optional<PendingSessionSubmission> pendingSubmission(const UUID&) const override { return pending; }
    std::int64_t maximumOutputTokens(const UUID&) const override { return outputBudget; }
    bool sendPrompt(std::string_view prompt, const UUID& sessionID, KORVELContextStrategy strategy, std::int64_t maxOutputTokens,
                    const std::vector<KORVELAcceptedAttachment>& attachments, const std::unordered_set<UUID>& excluded,
                    KORVELPDFProcessingMode pdfProcessingMode, std::optional<KORVELCompanionCharacter> character) override {
        // Recorded before the verdict, so a refused prompt also appears in `sent`; the length of
        // `sent` counts attempts, not accepted turns.
        sent.push_back({std::string(prompt), sessionID, strategy, maxOutputTokens, attachments, excluded, pdfProcessingMode, character});
        // Runs before the return, so the caller already finds whatever `onSend` changed, such as a
        // new turn in `sessions`.
        if (acceptsPrompt && onSend) onSend(sessionID);
        return acceptsPrompt;
    }
    void cancelGeneration(const UUID&) override { calls.push_back("cancelGeneration"); }

    std::optional<CompanionVoiceAttachmentSelection> makeCompanionVoiceAttachmentSelection(CompanionDesktopState&) override {
        if (selectionFailure) throw MessageError(*selectionFailure);
        return selection;
    }
    Task<std::vector<KORVELAcceptedAttachment>> prepareCompanionVoiceAttachments(CompanionVoiceAttachmentSelection chosen,
                                                                                 UUID sessionID) override {
        calls.push_back("prepare");
        // Without a scripted step the chosen attachments come back unchanged, as if copying had
        // succeeded.
        if (!prepare) co_return chosen.attachments;
        // The local keeps the task alive in this coroutine's frame until the awaited work has
        // finished.
        Task<std::vector<KORVELAcceptedAttachment>> copying = prepare(std::move(chosen), sessionID);
        co_return co_await std::move(copying);
    }
    bool beginCompanionVoiceAttachmentPreparation(const UUID&, const UUID&) override {
        // Logged even when `beginsPreparation` makes the answer false, so the entry alone does not
        // show that a preparation began.
        calls.push_back("beginPreparation");
        return beginsPreparation;
    }
    void endCompanionVoiceAttachmentPreparation(const UUID&) override { calls.push_back("endPreparation"); }
    Task<void> commitCompanionCallAttachments(UUID sessionID, std::vector<KORVELAcceptedAttachment> attachments) override {
        calls.push_back("commit");
        if (!commit) co_return;
        Task<void> committing = commit(sessionID, std::move(attachments));
        co_await std::move(committing);
    }
    Task<void> removePreparedVoiceAttachments(std::vector<KORVELAcceptedAttachment> prepared, UUID sessionID) override {
        calls.push_back("remove");
        // Copied before `prepared` is moved into `remove`; after the move the list could be empty.
        // The record therefore also holds files whose scripted removal later fails.
        removed.insert(removed.end(), prepared.begin(), prepared.end());
        if (!remove) co_return;
        Task<void> removing = remove(std::move(prepared), sessionID);
        co_await std::move(removing);
    }

    // The interface passes no model, so the stored one is supplied here; a state that creates real
    // Sessions does so in that model.
    std::optional<UUID> beginCall(CompanionDesktopState& state) override { return state.beginCall(model_); }
    std::optional<CompanionVoiceConversation::Context> callContext(CompanionDesktopState& state) override {
        return state.callContext(model_);
    }
    void endCall(CompanionDesktopState& state) override { state.endCall(model_); }

private:
    TestExecutor& executor_;
    WorkspaceModel& model_;
};

// The application's desktop state over a test's preferences and voice, with a real call
// controller on the test's main executor.
class ControlledDesktopState final : public CompanionDesktopState {
public:
    // The base is built before `controller`, and `controller` is destroyed before the base, so
    // neither base construction nor base destruction may rely on `callController()`.
    ControlledDesktopState(std::shared_ptr<CompanionPreferences> preferences, std::shared_ptr<CompanionVoiceConversation> voice,
                           Executor& executor)
        : CompanionDesktopState(temporaryUserDefaults(), std::move(preferences), std::move(voice)), controller(executor) {}
    // Hands out the public member itself, so a test and the desktop state act on the same
    // controller.
    CompanionCallController& callController() override { return controller; }
    CompanionCallController controller;
};

}  // namespace korvel::test
