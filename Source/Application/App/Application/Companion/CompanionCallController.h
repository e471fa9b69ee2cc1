#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Companion/CompanionVoiceAttachmentSelection.h"
#include "Companion/CompanionVoiceConversation.h"
#include "Foundation/Observed.h"
#include "Foundation/WorkspaceTask.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

class CompanionCallWorkspace;
class CompanionDesktopState;
class ReaderService;

// Why the preparation of a call's files gave up.
class CompanionCallPreparationError final : public Error {
public:
    enum class Kind { contextChanged, unavailable, readingStarted };

    static constexpr const char* contextChangedDescription =
        "The companion, model or connection changed while preparing voice chat files. Start voice chat again.";
    static constexpr const char* unavailableDescription = "Voice chat is no longer available for this call. Review the selected model.";
    static constexpr const char* readingStartedDescription =
        "Voice chat preparation stopped for another reading. Start voice chat again when you are ready.";

    explicit CompanionCallPreparationError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    std::string description() const override;

    friend bool operator==(const CompanionCallPreparationError& a, const CompanionCallPreparationError& b) { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

// The companion's hands-free voice call: says why a call cannot start, opens it (after copying the
// files of the message Session the companion shows into the call, when it has any), starts its
// conversation, watches it every 0.1 s and ends it when its companion, model or availability
// changes, and keeps `endReason`, why the last call failed to start or ended by itself.
//
// The controller, its functions and its tasks hold the workspace, the desktop state and the Reader
// weakly and stop quietly once one has gone; the preparation of files alone holds the workspace
// for as long as it runs. The members the workspace model uses are virtual, so a stand-in can
// replace them. Main thread only.
class CompanionCallController {
public:
    using PreparationError = CompanionCallPreparationError;
    using Validation = std::function<bool()>;

    static constexpr const char* alreadyOpenIssue = "A call is already open.";
    static constexpr const char* sessionsLoadingIssue = "Sessions are still loading.";
    static constexpr const char* companionHiddenIssue = "Show the companion before starting a call.";
    static constexpr const char* voiceMessageIssue = "Finish the voice message first.";
    static constexpr const char* preparingAttachmentsIssue = "Wait for attachment preparation to finish.";
    static constexpr const char* readerDisabledIssue = "Enable Reader to hear call replies.";
    static constexpr const char* operationRunningIssue = "Wait for the current model or storage operation to finish.";
    static constexpr const char* previousCallEndingIssue = "The previous call is still ending. Its transcript is being saved.";

    static constexpr const char* couldNotStartReason = "The call could not start. Check the selected model and Session storage.";
    static constexpr const char* modelChangedBeforeStartReason = "The call model changed before the call could start.";
    static constexpr const char* callChangedReason = "The call ended because its companion, model or availability changed.";
    static constexpr const char* storageBusyReason = "Voice chat files could not be prepared while another storage operation is active.";
    static constexpr const char* sendRefusedNotice = "The call cannot send this spoken turn. Check that the selected model is available.";
    static constexpr const char* turnNotAcceptedNotice = "The spoken turn was not accepted. The call has ended.";

    // How often a running call is checked.
    static constexpr Executor::Clock::duration monitorInterval = std::chrono::milliseconds(100);

    explicit CompanionCallController(Executor& mainExecutor);
    virtual ~CompanionCallController();
    CompanionCallController(const CompanionCallController&) = delete;
    CompanionCallController& operator=(const CompanionCallController&) = delete;

    // Tells of changes of "endReason"; none for a stand-in.
    ObservationRegistrar* registrar() { return observable_ ? &observable_->registrar : nullptr; }

    // ---- What the workspace model uses ----
    // The task that watches the running call, if any.
    virtual std::optional<WorkspaceTask> monitor() const { return monitor_; }
    virtual void setMonitor(std::optional<WorkspaceTask> monitor) { monitor_ = std::move(monitor); }
    // Why the last call failed to start or ended by itself; observable, an equal value is silent.
    virtual std::optional<std::string> endReason() const;
    virtual void setEndReason(std::optional<std::string> reason);
    // Stops the preparation of the call's files: its identity goes first, so the stopped task
    // only removes its uncommitted copies and never ends the call or sets `endReason`.
    virtual void cancelAttachmentPreparation();

    // The running preparation of the call's files and its identity.
    const std::optional<WorkspaceTask>& attachmentPreparation() const { return attachmentPreparation_; }
    const std::optional<UUID>& attachmentPreparationID() const { return attachmentPreparationID_; }

    // ---- Calls ----
    // The first reason a call cannot start now, or none. The Reader plays no part.
    std::optional<std::string> startIssue(const CompanionCallWorkspace& model, const std::shared_ptr<ReaderService>& reader,
                                          CompanionDesktopState& state) const;
    // Opens a call; true once its conversation runs or its files are being prepared, false with
    // `endReason` set otherwise.
    bool start(const std::shared_ptr<CompanionCallWorkspace>& model, const std::shared_ptr<ReaderService>& reader,
               const std::shared_ptr<CompanionDesktopState>& state);
    // Forgets the monitor (cancelled), the preparation and `endReason`.
    void reset();

protected:
    // For a stand-in that replaces the members the workspace model uses: nothing observes it.
    CompanionCallController();

private:
    friend class CompanionCallControllerTestAccess;

    struct Observable {
        explicit Observable(Executor& executor) : registrar(executor) {}
        ObservationRegistrar registrar;
        Observed<std::optional<std::string>> endReason{registrar, "endReason"};
    };
    // What tasks and functions hold instead of the controller; empty once it has gone.
    using Anchor = std::shared_ptr<CompanionCallController*>;

    // Whether the call on `sessionID` with `context` may go on.
    static Validation makeValidation(std::weak_ptr<CompanionCallWorkspace> model, std::weak_ptr<CompanionDesktopState> state, UUID sessionID,
                                     CompanionVoiceConversation::Context context);
    void startConversation(const std::shared_ptr<CompanionCallWorkspace>& model, const std::shared_ptr<ReaderService>& reader,
                           const std::shared_ptr<CompanionDesktopState>& state, const CompanionVoiceConversation::Context& context,
                           Validation valid);
    static Task<void> watchCall(std::weak_ptr<CompanionCallController*> controller, std::weak_ptr<CompanionDesktopState> state,
                                std::weak_ptr<CompanionCallWorkspace> model, CompanionVoiceConversation::Context context, Validation valid,
                                std::optional<UUID> conversationID);

    // ---- The call's files ----
    bool beginPreparingAttachments(const std::shared_ptr<CompanionCallWorkspace>& model, const std::shared_ptr<ReaderService>& reader,
                                    const std::shared_ptr<CompanionDesktopState>& state, const UUID& sessionID,
                                    CompanionVoiceAttachmentSelection selection, const CompanionVoiceConversation::Context& context,
                                    Validation valid);
    static Task<void> prepareAttachments(std::weak_ptr<CompanionCallController*> controller, std::weak_ptr<ReaderService> reader,
                                         std::weak_ptr<CompanionDesktopState> state, std::shared_ptr<CompanionCallWorkspace> model,
                                         UUID sessionID, CompanionVoiceAttachmentSelection selection, UUID identity, Validation valid,
                                         CompanionVoiceConversation::Context context);

    std::unique_ptr<Observable> observable_;
    std::optional<std::string> standInEndReason_;
    std::optional<WorkspaceTask> monitor_;
    std::optional<WorkspaceTask> attachmentPreparation_;
    std::optional<UUID> attachmentPreparationID_;
    Anchor anchor_;
};

}  // namespace korvel

template <>
struct std::hash<korvel::CompanionCallPreparationError> {
    std::size_t operator()(const korvel::CompanionCallPreparationError& error) const noexcept {
        return std::hash<int>()(static_cast<int>(error.kind()));
    }
};
