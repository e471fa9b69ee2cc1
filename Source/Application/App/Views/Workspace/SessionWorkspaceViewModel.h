#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Application/Workspace/SessionInspectorPresentationContract.h"
#include "Application/Workspace/SessionMessagePresentation.h"
#include "Application/Workspace/TurnLifecycleEvent.h"
#include "Attachments/KORVELAttachmentStorageAudit.h"
#include "Attachments/KORVELManagedAttachmentVerification.h"
#include "Companion/CompanionVoiceInputState.h"
#include "Export/KORVELSessionExport.h"
#include "Foundation/ChangeNotifier.h"
#include "Foundation/ObservationRegistrar.h"
#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"
#include "KORVELCore/Attachments/KORVELAttachmentReference.h"
#include "KORVELCore/Attachments/KORVELAttachmentVocabulary.h"
#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Catalogue/NemotronPinnedModel.h"
#include "KORVELCore/Context/KORVELContextStrategy.h"
#include "KORVELCore/Context/KORVELInputCapacityEstimator.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"
#include "KORVELCore/Sessions/KORVELProviderTarget.h"
#include "KORVELCore/Sessions/KORVELRequestSnapshot.h"
#include "KORVELCore/Sessions/KORVELSession.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/UserDefaults.h"
#include "Providers/ProviderConnection.h"
#include "Views/Workspace/CompanionSurfacePresentation.h"
#include "Views/Workspace/ComposerPopUpCoordinator.h"
#include "Views/Workspace/MessageReaderActions.h"
#include "Views/Workspace/SessionInspectorContent.h"
#include "Views/Workspace/SessionMessageControls.h"
#include "Views/Workspace/SessionModelDetailsPresentation.h"

class QWidget;

namespace korvel {

class CompanionDesktopState;
class ReaderService;
class WorkspaceModel;
class WorkspaceWindowState;

// The testable core of the view of one Session (transcript, composer, inspector): what it is
// given, the state it owns while it lives, and every value derived from the Session, the
// workspace model, the window's state and the settings. Derived values change nothing. The
// preview snapshot and the capacity estimate are kept and rebuilt only when one of their inputs
// changed; everything else is computed on each read.
//
// Main thread only: the one of the workspace model. The model and the window state must outlive
// the view model.
class SessionWorkspaceViewModel final {
public:
    enum class Presentation { workspace, companion };

    // One file the coming request would transmit, named by its attachment's id.
    struct FileToSend {
        enum class Origin {
            manual,       // attached in the composer, not yet sent
            fullContext,  // a Session attachment the full-context strategy carries
            recentTurns,  // a Session attachment the recent turns carry
        };
        KORVELAcceptedAttachment attachment;
        Origin origin = Origin::manual;

        const UUID& id() const { return attachment.id; }
        friend bool operator==(const FileToSend&, const FileToSend&) = default;
    };

    struct ProviderPickerOption {
        std::string id;     // "provider:<connection UUID>|<model id>"
        std::string title;  // "<connection name> · <model id>"
        KORVELProviderTarget target;

        friend bool operator==(const ProviderPickerOption&, const ProviderPickerOption&) = default;
    };

    // What the creator passes besides the model, the window state and the Session. The
    // workspace column leaves it at its defaults; the companion window fills it.
    struct Given {
        std::function<void(const UUID& sessionID)> openDetachedSession;
        std::function<void(bool visible)> inspectorVisibilityWillChange;
        Presentation presentation = Presentation::workspace;
        // The companion's state; only the companion presentation has one.
        CompanionDesktopState* companionState = nullptr;
        bool companionResponsesVisible = true;
        bool companionComposerVisible = true;
        QWidget* companionCharacter = nullptr;
        QWidget* companionActions = nullptr;
        QWidget* companionVoiceChatSummary = nullptr;
        std::function<void()> companionShowResponses = [] {};
        std::function<void()> companionHideResponses = [] {};
        // Opens the Settings window; the companion's review of a Client destination calls it.
        std::function<void()> companionOpenSettings;
        // The window's reader; the default never reads.
        MessageReaderActions reader;
        // The reader the companion's voice conversation speaks a reviewed reply with; the
        // companion window gives it.
        std::weak_ptr<ReaderService> replyReader;
        // Puts plain text on the clipboard and says whether reading it back gave the same text.
        // Empty: the application's clipboard.
        std::function<bool(const std::string& text)> writePasteboard;
        // The Session export: the options panel's answer (none: cancelled) and the service that
        // writes the folder on `exportExecutor` (the application's background pool when null).
        // Without both the export action is unavailable.
        std::function<std::optional<KORVELSessionExportRequest>()> chooseExportOptions;
        std::shared_ptr<const KORVELSessionExportService> exportService;
        Executor* exportExecutor = nullptr;
        // Shows a folder selected in the file manager; empty: the desktop's.
        std::function<void(const std::filesystem::path& folder)> revealInFileManager;
        // The one Nemotron checkpoint whose options the composer offers.
        NemotronPinnedModel nemotronPin = NemotronPinnedModel::production();
    };

    // The state the view owns: it starts at these defaults for every new view and is never stored.
    struct ViewState {
        bool isCompanionDetailsPresented = false;
        double companionBubbleHeight = 72;
        bool isRenaming = false;
        std::string titleDraft;
        bool isImportingAttachments = false;
        bool isDroppingAttachments = false;
        bool isExporting = false;
        std::optional<std::string> exportNotice;
        std::optional<std::string> exportedDirectory;
        std::map<UUID, KORVELManagedAttachmentVerification> attachmentVerifications;
        std::set<UUID> verifyingAttachmentIDs;
        bool isAuditingAttachmentStorage = false;
        std::optional<KORVELAttachmentStorageAudit> attachmentStorageAudit;
        std::set<UUID> reusingAttachmentIDs;
        bool isPreparingAttachmentsForSend = false;
        // Inspector sections: Session, request, model and performance start expanded.
        bool isSessionInspectorExpanded = true;
        bool isStoredAttachmentsInspectorExpanded = false;
        bool isRequestInspectorExpanded = true;
        bool isContextInspectorExpanded = false;
        bool isModelInspectorExpanded = true;
        bool isPerformanceInspectorExpanded = true;
        bool isGenerationLifecycleInspectorExpanded = false;
        bool isAttachmentsInspectorExpanded = false;
        bool isErrorsInspectorExpanded = false;
        bool isAttachmentStorageAuditInspectorExpanded = false;
        bool isModelCapacityInfoPresented = false;
        bool isBrightArcConfigurationPresented = false;
        bool isNemotronOptionsPresented = false;
        std::string brightArcConfigurationDraft = "{}";
        std::optional<KORVELProviderTarget> pendingProviderTarget;
        std::optional<UUID> copiedTurnID;
        std::optional<std::string> copiedGreetingSourceID;
    };

    // How a stopped or failed turn reads under its reply.
    struct TurnOutcomeStatus {
        enum class Tone { secondary, failure };
        std::string text;
        Tone tone = Tone::secondary;

        friend bool operator==(const TurnOutcomeStatus&, const TurnOutcomeStatus&) = default;
    };

    // The retry button under a stopped or failed reply.
    struct RetryButton {
        bool enabled = false;
        std::string help;
        std::string identifier;  // "retry-<turn UUID>"
        UUID requestID;

        friend bool operator==(const RetryButton&, const RetryButton&) = default;
    };

    // A pop-up of the composer's configuration strip, as ComposerPopUpButton shows it.
    struct PopUpChoice {
        std::vector<ComposerPopUpOption> options;
        std::optional<std::string> selectedID;
        std::string placeholder;
        std::string accessibilityLabel;
        std::string accessibilityIdentifier;
        std::string help;
        bool isEnabled = true;

        friend bool operator==(const PopUpChoice&, const PopUpChoice&) = default;
    };

    // One labelled value of the capacity popover.
    struct CapacityRow {
        std::string label;
        std::string value;

        friend bool operator==(const CapacityRow&, const CapacityRow&) = default;
    };

    // What the capacity popover shows for the Session's destination.
    struct ModelCapacityInfo {
        enum class Kind {
            noModel,  // `note` only: no installed model selected
            local,
            client,
        };
        Kind kind = Kind::noModel;
        std::string title;
        std::vector<CapacityRow> rows;
        std::optional<std::string> status;  // Client: the image input status
        std::string note;

        friend bool operator==(const ModelCapacityInfo&, const ModelCapacityInfo&) = default;
    };

    // The notice under the composer of a Session whose destination is a Client connection.
    struct ProviderDestinationNotice {
        enum class Kind {
            privateMode,  // `text` beside the shield symbol
            removed,      // `text` only
            destination,  // `text` (selectable), `detail`, and the review part when `needsReview`
        };
        Kind kind = Kind::destination;
        std::string text;
        std::string detail;
        bool needsReview = false;

        friend bool operator==(const ProviderDestinationNotice&, const ProviderDestinationNotice&) = default;
    };

    // `defaults` holds the output-token setting every Session view shares.
    SessionWorkspaceViewModel(WorkspaceModel& model, WorkspaceWindowState& windowState, KORVELSession session,
                              std::shared_ptr<UserDefaults> defaults, Given given);
    SessionWorkspaceViewModel(WorkspaceModel& model, WorkspaceWindowState& windowState, KORVELSession session,
                              std::shared_ptr<UserDefaults> defaults);
    ~SessionWorkspaceViewModel();
    SessionWorkspaceViewModel(const SessionWorkspaceViewModel&) = delete;
    SessionWorkspaceViewModel& operator=(const SessionWorkspaceViewModel&) = delete;

    WorkspaceModel& model() const { return model_; }
    WorkspaceWindowState& windowState() const { return windowState_; }
    const KORVELSession& session() const { return session_; }
    // The creator hands the newest value of the Session shown.
    void setSession(KORVELSession session);
    const Given& given() const { return given_; }
    // The standard user defaults the Session views share.
    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }
    Presentation presentation() const { return given_.presentation; }

    ViewState state;

    // The composer text: the window's draft of this Session.
    std::string draft() const;
    void setDraft(std::string text);
    // The shared setting "advanced.manualMaximumOutputTokens"; 0 (and absent) means automatic.
    std::int64_t configuredMaximumOutputTokens() const;

    // Told after anything a derived value reads may have changed: the workspace model, the window
    // state, the Local model library, the provider connections or Private Mode.
    ChangeNotifier& changes() { return changes_; }

    // ---- Derived request state ----
    std::string transcriptActivityRevision() const;
    std::string pendingStatusText() const;
    std::int64_t maxOutputTokens() const;
    std::vector<CuratedModel> installedAvailableModels() const;
    std::string modelSelectionReconciliationRevision() const;
    std::optional<std::string> projectName() const;
    std::optional<KORVELInputCapacityEstimate> inputCapacityEstimate() const;
    std::vector<FileToSend> filesToSend() const;
    std::vector<ProviderPickerOption> providerPickerOptions() const;

    // ---- Attachment admission ----
    std::set<KORVELModelInputModality> attachmentInputModalities(const UUID& sessionID) const;
    std::string providerAttachmentAdmissionMessage(const UUID& sessionID) const;
    // The request a send would capture now, with a request id and time of its own.
    std::optional<KORVELRequestSnapshot> attachmentTransmissionSnapshot() const;
    std::optional<std::string> pendingAttachmentModelIssue() const;
    std::optional<TurnOutcomeStatus> turnOutcomeStatus(const KORVELTurn& turn) const;

    // ---- Composer configuration strip ----
    PopUpChoice contextStrategyChoice() const;
    // Stores a strategy of the four for this window and Session; false for any other id.
    bool selectContextStrategy(const std::string& id);
    PopUpChoice modelChoice() const;
    // A Client entry only proposes its target (`pendingProviderTarget`) and answers false; a listed
    // Local model goes to the workspace model's Session model choice.
    bool selectModel(const std::string& id);
    bool isModelCapacityInfoEnabled() const;
    void setModelCapacityInfoPresented(bool presented);
    bool showsBrightArcOptions() const;
    bool showsNemotronOptions() const;
    // Both options buttons: not in an archived Session nor while a request is under way.
    bool areModelOptionsEnabled() const;
    // Refills the draft from the Session ("{}" without options) and opens the sheet.
    void openBrightArcConfiguration();
    // Closes the sheet only when the workspace model stored the options.
    bool saveBrightArcConfiguration(const RuntimeBrightArcRequest& request);
    void closeBrightArcConfiguration();
    void setNemotronOptionsPresented(bool presented);
    std::optional<std::string> inputCapacityWarning() const;

    // ---- Capacity, destination and model audit ----
    ModelCapacityInfo modelCapacityInfo() const;
    std::optional<ProviderDestinationNotice> providerDestinationNotice() const;
    // The notice's review button: the companion opens the Settings; the workspace proposes the
    // connection's current version for confirmation (`pendingProviderTarget`).
    void reviewProviderDestination();
    // None for a Session without saved Local requests.
    std::optional<SessionModelDetails> sessionModelDetails() const;

    // How often the kept snapshot and estimate were built; for tests of the reuse.
    int snapshotBuildCount() const { return snapshotBuilds_; }
    int estimateBuildCount() const { return estimateBuilds_; }

    // ---- Turn outcome displays ----
    // Only for a cancelled or failed assistant turn.
    std::optional<RetryButton> retryButton(const KORVELTurn& turn) const;
    // The same, given whether the workspace model can retry the turn.
    static std::optional<RetryButton> retryButton(const KORVELTurn& turn, bool canRetry);
    void retry(const RetryButton& button);
    // Marks every reference as being verified, then checks them one after another in one task on
    // the main executor; each result replaces the earlier one and clears its own mark.
    void verifyAttachments(const std::vector<KORVELAttachmentReference>& references);
    // A limit other than 0 as "<n> tokens"; 0 as `localZeroLabel` for a Local request and
    // "Provider default" for a Client one.
    static std::string outputLimitLabel(std::int64_t limit, const KORVELRequestSnapshot& snapshot, const std::string& localZeroLabel);

    // ---- Transcript: message cards, controls and actions ----
    // The Session as the model holds it now (the one given when the model has none); no copy.
    const KORVELSession& currentSession() const;
    SessionMessagePresentation messagePresentation(const KORVELTurn& turn) const;
    std::string assistantName() const;
    // The window's inspector shows this turn.
    bool isTurnSelected(const KORVELTurn& turn) const;
    // The reader is on this turn's source.
    bool isReadingMessage(const KORVELTurn& turn) const;
    // Reading is enabled and the answer is not blank.
    bool isReaderAvailable(const KORVELTurn& turn) const;
    std::optional<std::string> readerProgressLabel(const KORVELTurn& turn) const;
    // "your message", or the assistant's name followed by " message".
    std::string messageSubject(const KORVELTurn& turn) const;
    MessageControlsState messageControls(const KORVELTurn& turn, const SessionMessagePresentation& presentation) const;
    std::vector<MessageActionItem> messageActions(const KORVELTurn& turn, const SessionMessagePresentation& presentation) const;
    // Runs a menu entry of `messageActions` (dividers and disabled entries do nothing).
    void performMessageAction(MessageActionItem::Kind kind, const KORVELTurn& turn, const SessionMessagePresentation& presentation);
    // The read-aloud toggle of the control row, the menu and the progress row's stop button.
    void toggleReading(const KORVELTurn& turn);
    void toggleReaderPause(const std::string& sourceID);
    // The "Copy with Metadata" text.
    std::string messageMetadataText(const KORVELTurn& turn, const SessionMessagePresentation& presentation) const;
    // Every turn of the request, each as its speaker, a line feed and its answer, one blank line
    // between them; "" when no turn has the request.
    std::string requestAndResponseText(const UUID& requestID) const;
    // Copies a non-empty text and shows "Copied" on the turn for 1.4 s on the main executor's clock.
    void copyMessage(const std::string& text, const UUID& turnID);
    // The same for the companion's greeting; no feedback when the clipboard write failed.
    void copyCompanionGreeting(const std::string& text, const std::string& sourceID);
    // Selects the turn in this window's inspector with the given sections; leaves its visibility.
    void applyInspectorSelection(const SessionInspectorPresentationContract::Selection& selection);
    void setInspectorVisible(bool visible);
    // The card's tap: this turn, Session metadata collapsed, all four sections expanded.
    void selectTurnForInspector(const KORVELTurn& turn);
    // "Inspect Details": the same selection, then the inspector shown.
    void inspectDetails(const KORVELTurn& turn);

    // ---- Inspector ----
    bool isInspectorSectionExpanded(SessionInspectorFlag flag) const;
    // Opening or folding a section writes its flag and nothing else.
    void setInspectorSectionExpanded(SessionInspectorFlag flag, bool expanded);
    // Everything the inspector column shows now, from the Session as the model holds it, the
    // window's inspected turn, the Notebooks, Folders and catalogue, and the flags.
    SessionInspectorContent inspectorContent() const;
    // The column came on screen: when the inspected turn resolves, it is selected again with the
    // Session metadata folded and the four request sections open; otherwise nothing changes.
    void inspectorDidAppear();
    // A button of the inspector (by its action; the attachment's id where it names one).
    void performInspectorAction(InspectorItem::Action action, const std::optional<UUID>& attachmentID);
    // The rows of the Stored Attachments section: per stored attachment its row and, between
    // rows, a divider; then "Verify Stored Files".
    std::vector<InspectorItem> storedAttachmentItems() const;
    // "Attach Again to Next Message": the first refusal that applies sets the attachment notice
    // (a refusing companion check sets its own; a reuse of the same file already running is
    // ignored); otherwise one task verifies the stored copy and, when it is intact and still
    // stored in the Session, adds it to the next request's files. The companion's preparation
    // token, when one was given, ends on every path.
    void reuseStoredAttachment(const KORVELAcceptedAttachment& attachment);
    // The storage audit's control block: "Check Attachment Storage" and its status or report.
    std::vector<InspectorItem> storageAuditItems() const;
    // Clears the last report and audits the references in one task; its verifications replace
    // the earlier ones of the same attachments.
    void auditAttachmentStorage(const std::vector<KORVELAttachmentReference>& references);

    // ---- Session export ----
    // The row under the header while an export notice is set.
    struct ExportNoticeRow {
        std::string text;
        std::string symbol;  // "arrow.triangle.2.circlepath" while exporting, else "checkmark.circle"
        bool showsReveal = false;
        bool showsDismiss = false;

        friend bool operator==(const ExportNoticeRow&, const ExportNoticeRow&) = default;
    };
    // A service and the options panel are given and no export runs.
    bool canExportSession() const;
    // Asks for the formats and folder; a cancelled panel changes nothing. Otherwise the Session as
    // shown now, the catalogue and the Notebook name are written by the service off the main
    // thread, and the notice row says how it went.
    void exportSession();
    std::optional<ExportNoticeRow> exportNoticeRow() const;
    // "Show in File Manager": the folder of the last successful export.
    void revealExportedDirectory();
    // "Dismiss": the notice row goes.
    void dismissExportNotice();

    // ---- The Session view's body ----
    static constexpr const char* noReadableFileURLNotice =
        "KORVEL can attach files dropped from the file manager. This drop did not contain a readable file URL.";
    static constexpr const char* providerConfirmationTitle = "Use provider for this Session?";
    static constexpr const char* providerConfirmationButton = "Use selected provider model";

    // "Hide Inspector" while the window shows the inspector, else "Show Inspector".
    std::string inspectorToggleTitle() const;
    // The inspector toggle: showing it on a Session without an inspected turn selects the last
    // turn (Session metadata folded, the four request sections open), then the visibility flips.
    void toggleInspector();
    // The message of the Client confirmation for `pendingProviderTarget`: the connection's name
    // and address, the model, a blank line and what sending to it means; none without the
    // connection.
    std::optional<std::string> providerConfirmationMessage() const;
    // "Use selected provider model": selects the target only while its connection and model are
    // still there and enabled; the confirmation closes either way.
    void confirmPendingProviderTarget();
    // "Cancel" and any other dismissal.
    void dismissPendingProviderTarget();
    // Private Mode turning on closes the confirmation; turning off changes nothing.
    void privateModeDidChange(bool enabled);
    // One run of the model reconciliation: nothing during a factory reset or while the Session's
    // saved data may not change; else the companion's model, or the Session's own.
    void reconcileModelSelection();
    // Whether a drag of files over the view may show the overlay and drop: not for an archived
    // Session nor while the application cannot import files.
    bool acceptsDroppedAttachments() const;
    void setDroppingAttachments(bool dropping);
    // A drop of `files` (canonical file paths; none when the drop held no readable file URL): false
    // when refused. Without files the window's attachment notice says why.
    bool dropAttachments(const std::vector<std::filesystem::path>& files);
    // What the file chooser gave: the chosen files, or the error it failed with.
    struct ChosenFiles {
        std::vector<std::filesystem::path> files;
        std::optional<std::string> error;
    };
    // Imports the chosen files, or shows the error as the attachment notice. In the companion
    // presentation a result for a Session the companion does not own is ignored.
    void finishChoosingFiles(const ChosenFiles& result);
    // Imports dropped or chosen files (canonical paths) into the Session, one import at a time:
    // refused with a notice while saved data may not change, without files, or while an import
    // runs; refused silently when the companion's check fails (it sets its own notice) or no
    // service can import. The task outlives the view: the accepted files are appended to the
    // Session durably and then to its pending files, and every refusal is recorded on it.
    void importAttachmentURLs(const std::vector<std::filesystem::path>& files, const UUID& sessionID);

    // ---- Composer details ----
    // The attach row: "Attach Files" (off for an archived Session, during an import, while the
    // companion's model cannot be used or no service can import) and its status text.
    struct AttachRow {
        bool isEnabled = false;
        bool isImporting = false;
        std::string status;
        friend bool operator==(const AttachRow&, const AttachRow&) = default;
    };
    AttachRow attachRow() const;
    // The same over files to send the caller already has (one computation serves every row).
    AttachRow attachRow(const std::vector<FileToSend>& files) const;
    // "1 attachment ready", "<n> attachments ready"; without files what the Client connection or
    // else the model takes ("Supported input: Text, Documents"); else "".
    std::string pendingAttachmentStatus(std::int64_t count, const std::optional<CuratedModel>& selectedModel) const;
    // "Attach Files": the companion's check first; the companion closes its message options; then
    // the window asks for the file chooser.
    void attachFiles();
    // The totals of the files to send; none without files.
    struct UsageSummary {
        std::string line;  // "<n> files · <size> · <characters> extracted characters"
        std::string note;  // the safeguard sentence, Local or Client
        friend bool operator==(const UsageSummary&, const UsageSummary&) = default;
    };
    std::optional<UsageSummary> usageSummary() const;
    std::optional<UsageSummary> usageSummary(const std::vector<FileToSend>& files) const;
    // The PDF mode row: only for the model that reads PDFs itself, at its pinned revision, with a
    // PDF among the files to send; one coverage line per PDF in the current mode.
    struct PDFModeRow {
        KORVELPDFProcessingMode mode = KORVELPDFProcessingMode::automatic;
        bool isEnabled = false;
        std::vector<std::string> coverageLines;
        friend bool operator==(const PDFModeRow&, const PDFModeRow&) = default;
    };
    std::optional<PDFModeRow> pdfModeRow() const;
    std::optional<PDFModeRow> pdfModeRow(const std::vector<FileToSend>& files) const;
    void setPDFProcessingMode(KORVELPDFProcessingMode mode);
    // "<n> context-selected file(s) excluded from this request"; none without exclusions or
    // while the window's strategy for the Session is no memory.
    std::optional<std::string> exclusionRowText() const;
    // "Restore": every excluded file of the Session back into the context's choice.
    void restoreExcludedFiles();
    // A file row's button: a manual file leaves the next request (with the notice), a
    // context-selected one is excluded (without one). The stored copy stays either way.
    void removeOrExclude(const FileToSend& file);
    void removePendingAttachment(const KORVELAcceptedAttachment& attachment);
    // The one line beside the send control: why the Session cannot send or what its model does;
    // none when there is nothing to say.
    struct GuidanceLine {
        std::string text;
        std::string symbol;
        std::string identifier;  // empty when the line has none
        friend bool operator==(const GuidanceLine&, const GuidanceLine&) = default;
    };
    std::optional<GuidanceLine> composerGuidance() const;

    // ---- Sending ----
    // The submit gate (SessionSendGate.h).
    bool canSubmitCurrentRequest() const;
    // Sends the draft with the pending files: checks the gate, then in one task on the main
    // executor verifies every file that would travel, one at a time, re-checks the companion and
    // hands the request to the workspace model's `sendPrompt` with the composer's settings as they
    // are then. A file that fails its check stops the send and the notice names it. After
    // acceptance the pending files and the notice are cleared, and the draft too unless it was
    // changed meanwhile. `isPreparingAttachmentsForSend` holds from the start to the end. A
    // companion send of dictated text hands its reply to the voice conversation to be spoken
    // when the character speaks its replies; any other accepted send ends the voice review.
    void submitCurrentRequest();

    // ---- Message editor ----
    // The text the editor shows: the draft, and in the companion with the dictation under way
    // for this Session merged in. Only the draft is ever sent.
    std::string displayedComposerDraft() const;
    // Not for an archived Session; in the companion, not while dictation holds a capture or a
    // voice conversation runs.
    bool isComposerEditable() const;
    // The window's focus request for this Session is still the one with `token`, and the window
    // shows this Session.
    bool isFocusRequestCurrent(const UUID& token) const;
    // "Message " and the Session's persona ("KORVEL" without a companion character).
    std::string messageEditorAccessibleName() const;

    // ---- Companion selection checks ----
    // "NYLA", "KORVEL" or "TARIN" for the companion's current character; "NYLA" without a state.
    std::string companionPersonaName() const;
    // Why the companion's model choice cannot take a message now; none outside the companion.
    std::optional<std::string> companionModelIssue() const;
    // Before a message or a file goes to the Session: true outside the companion presentation,
    // or when the companion owns the Session and its model choice is in effect; otherwise the
    // attachment notice says why and the answer is false.
    bool prepareCompanionSelection();

    // ---- Companion surface (SessionWorkspaceViewModelCompanion.cpp) ----
    // What is new since the companion began presenting the Session; without a companion state
    // nothing was recorded, so everything counts as new.
    bool companionShowsPendingSubmission() const;
    // The Session's last assistant turn unless the presentation hides it; points into the model's
    // Session.
    const KORVELTurn* companionVisibleReply() const;
    bool companionHasNewUserTurn() const;
    // The opening greeting while nothing is new, with the user's friendly name.
    std::optional<std::string> companionVisibleGreeting() const;
    CompanionFeedback companionFeedback() const;
    CompanionReplyControls companionReplyControls() const;
    // Speaks (or stops) the reply as the Session now holds it, or the greeting.
    void speakCompanionReply();
    void copyCompanionReply();
    // The bubble's scroll area: the measured content clamped to 52…280 points.
    static constexpr double companionBubbleMinimumHeight = 52;
    static constexpr double companionBubbleMaximumHeight = 280;
    double companionBubbleScrollHeight() const;
    void setCompanionBubbleContentHeight(double height);
    // The bubble's "Hide Reply": only the companion's hide action.
    void hideCompanionResponses();
    // A finished, or an interrupted, dictation written into the draft when it belongs to this
    // Session in companion mode; the take operation reports its own notices.
    void commitCompanionVoiceTranscript();
    void commitInterruptedCompanionDictation();
    // Runs the surface's change handlers for what changed since the last call (with `appearing`,
    // the completion and input-state handlers run whatever they saw before).
    void syncCompanionChangeHandlers(bool appearing);
    // Voice input holds a capture or runs a conversation.
    bool isCompanionVoiceBusy() const;
    CompanionInputBarState companionInputBar() const;
    CompanionMessageStatus companionMessageStatus() const;
    bool hasCompanionMessageStatus() const { return companionMessageStatus().hasContent(); }
    void toggleCompanionDetails();
    void setCompanionDetailsPresented(bool presented);
    // The dictation control: start, stop and commit, or cancel, by the input's state.
    void toggleCompanionRecording();
    void dismissCompanionDictationError();

    // ---- Request progress and pending submission ----
    ActiveRequestProgressState activeRequestProgress() const;
    std::optional<PendingSubmissionCardsState> pendingSubmissionCards() const;

private:
    void stateChanged() { changes_.notifyChanged(); }

    void startCopyFeedbackTimer(std::function<bool(ViewState&)> clearIfStillOwn);
    struct SnapshotInputs;
    struct EstimateInputs;
    SnapshotInputs snapshotInputs() const;
    // The cached snapshot and file list, brought up to date; what the public copies are made from.
    const std::optional<KORVELRequestSnapshot>& currentTransmissionSnapshot() const;
    const std::vector<FileToSend>& currentFilesToSend() const;

    WorkspaceModel& model_;
    WorkspaceWindowState& windowState_;
    KORVELSession session_;
    // Counts the changes of `session_`, so the caches below compare a number rather than the
    // whole Session on every key typed.
    std::uint64_t sessionRevision_ = 0;
    std::shared_ptr<UserDefaults> defaults_;
    Given given_;
    ChangeNotifier changes_;

    mutable std::unique_ptr<SnapshotInputs> snapshotKey_;
    mutable std::optional<KORVELRequestSnapshot> snapshot_;
    mutable std::unique_ptr<EstimateInputs> estimateKey_;
    mutable std::optional<KORVELInputCapacityEstimate> estimate_;
    mutable int snapshotBuilds_ = 0;
    mutable int estimateBuilds_ = 0;
    // `files_` was derived from the snapshot of build `filesBuild_` with these automatic origins.
    mutable std::vector<FileToSend> files_;
    mutable int filesBuild_ = -1;
    mutable FileToSend::Origin filesOrigin_ = FileToSend::Origin::manual;

    std::vector<ObservationRegistrar::Subscription> observations_;
    std::vector<ChangeNotifier::Subscription> storeSubscriptions_;
    std::vector<TimerHandle> copyFeedbackTimers_;
    // What the companion surface's change handlers saw last.
    int seenCompletionRevision_ = 0;
    CompanionVoiceInputState seenInputState_ = CompanionVoiceInputState::idle;
    std::optional<bool> seenDraftEmpty_;
    // Cleared at destruction, so a running verification stores nothing afterwards.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// "Plain text", "Source code", …, "PDF with visual pages", "Image", "Audio", "Video".
std::string displayName(KORVELAttachmentFormat format);
// The reference a stored attachment is verified by: the attachment's own fields, its state
// "stored" and no reason.
KORVELAttachmentReference storedAttachmentReference(const KORVELAcceptedAttachment& attachment);
// The seconds with exactly three decimals in the user's locale, then " seconds".
std::string secondsLabel(double seconds);
// One lifecycle row: the event's label, and "<ISO-8601 UTC time> · <detail>".
struct LifecycleRowText {
    std::string label;
    std::string line;
    friend bool operator==(const LifecycleRowText&, const LifecycleRowText&) = default;
};
std::vector<LifecycleRowText> generationLifecycleRowTexts(const KORVELTurn& turn);

}  // namespace korvel
