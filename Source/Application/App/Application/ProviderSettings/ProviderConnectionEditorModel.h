#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Application/ProviderSettings/ProviderAPIKeyDisclosure.h"
#include "Foundation/ChangeNotifier.h"
#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"
#include "Foundation/WorkspaceTask.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/Task.h"
#include "Providers/ProviderConnection.h"
#include "Providers/ProviderHTTPClient.h"
#include "Providers/ProviderPrivacyGate.h"

namespace korvel {

class PrivateModePreferences;
class ProviderConnectionStore;

// What the Client connection editor shows and does, without widgets. Everything is edited on a
// private copy, `draft`; nothing reaches the store before `save`. At most one provider operation
// runs at a time, named by `operationID`: whatever voids it (a new operation, `stopTest`, an edit
// of the connection's settings, a typed key, Private Mode switching on) renews the id, and a
// result that comes back under an older id is dropped. Every edit goes through the mutators below,
// which run the editor's reactions on a real change of the watched value. Main executor only (its
// registrar asserts it); the store and the preference must outlive the model.
class ProviderConnectionEditorModel final {
public:
    using ClientFactory = std::function<std::shared_ptr<ProviderHTTPClient>()>;

    enum Tab : int { connectionTab = 0, modelsTab = 1, testTab = 2 };

    static constexpr std::string_view invalidLimitFieldText = "Enter a positive whole number using digits only, or leave blank.";
    static constexpr std::string_view invalidLimitSaveText = "Enter a positive whole number for maximum output tokens, or leave it blank.";
    static constexpr std::string_view noEnabledModelText = "Choose at least one model on the Models tab, or save this connection disabled.";
    static constexpr std::string_view stoppedText = "Test stopped. Provider-side processing may continue.";
    static constexpr std::string_view privateModeNotice = "Private Mode: provider requests are disabled";
    static constexpr std::string_view readFailureText = "Could not read the saved API key from the keyring.";
    static constexpr std::string_view revealedKeyNote = "Hide the saved key to enter a replacement.";
    static constexpr std::string_view keepSavedKeyNote = "Leave the field blank to keep the saved API key.";

    // How the API key group shows the key.
    struct KeyDisplay {
        enum class Mode { revealedSavedKey, typedKeyInClear, secureField };
        Mode mode = Mode::secureField;
        std::string revealedKey;            // the saved key, only in `revealedSavedKey`
        std::string placeholder;            // "***" while a saved key applies, else "Enter API key"
        std::string note;                   // one of the two notes, or empty
        bool readFailed = false;            // show `readFailureText`
        bool eyeEnabled = false;
        bool showsInClear = false;          // the eye reads "Hide API key"
    };

    static constexpr std::string_view genericFailureText =
        "The provider request failed or timed out. Check the address, network and account; no automatic generation retry was sent.";
    static constexpr std::string_view manualModelRefusal = "Enter a new model ID of at most 512 bytes.";
    static constexpr std::string_view retrievingText = "Retrieving model IDs…";
    static constexpr std::string_view testingText = "Testing selected model…";
    static constexpr std::string_view testPassedText =
        "Selected model returned text successfully. Other models and capabilities remain untested.";
    static constexpr std::string_view testPrompt = "Reply with the word READY.";
    static constexpr std::int64_t testOutputTokens = 16;
    static constexpr std::size_t longestReplyGraphemes = 4096;
    static constexpr std::size_t longestManualModelID = 512;

    // `makeClient` makes the editor's own HTTP client, once; by default a new
    // CurlProviderHTTPClient on the shared gate. Operations take their permits from `gate`
    // (by default the shared one).
    ProviderConnectionEditorModel(Executor& mainExecutor, ProviderConnectionStore& store, PrivateModePreferences& privateMode,
                                  ProviderConnection initial, std::function<void()> close, ClientFactory makeClient = {},
                                  std::shared_ptr<ProviderPrivacyGate> gate = nullptr);
    ~ProviderConnectionEditorModel();
    ProviderConnectionEditorModel(const ProviderConnectionEditorModel&) = delete;
    ProviderConnectionEditorModel& operator=(const ProviderConnectionEditorModel&) = delete;

    ObservationRegistrar& registrar() { return registrar_; }

private:
    // Declared first: the properties below name it.
    ObservationRegistrar registrar_;

public:
    Observed<ProviderConnection> draft;
    Observed<std::string> outputTokenLimitText{registrar_, "outputTokenLimitText"};
    Observed<std::string> key{registrar_, "key"};
    Observed<bool> revealsReplacementKey{registrar_, "revealsReplacementKey", false};
    Observed<int> tab{registrar_, "tab", connectionTab};
    Observed<std::string> manualModel{registrar_, "manualModel"};
    Observed<std::string> selectedTestModel{registrar_, "selectedTestModel"};
    Observed<std::string> status{registrar_, "status"};
    Observed<std::string> testReply{registrar_, "testReply"};
    Observed<std::string> discoverySummary{registrar_, "discoverySummary"};
    Observed<bool> busy{registrar_, "busy", false};
    Observed<UUID> operationID{registrar_, "operationID", UUID::random()};
    Observed<bool> appearsActive{registrar_, "appearsActive", true};
    // Counts the changes of the revealed saved key, which is held outside any property.
    Observed<std::uint64_t> keyDisclosureChanges{registrar_, "keyDisclosure", 0};

    const ProviderAPIKeyDisclosure& keyDisclosure() const { return keyDisclosure_; }
    ProviderHTTPClient& client() const { return *client_; }
    ProviderConnectionStore& store() const { return store_; }
    bool privateModeEnabled() const;

    // ---- Output limit ----
    // A positive whole number of ASCII digits (leading zeros allowed) that fits a signed 64-bit
    // integer; none for anything else. Callers trim first.
    static std::optional<std::int64_t> positiveOutputTokenLimit(std::string_view text);
    // The trimmed field text is neither empty nor a positive whole number.
    bool outputTokenLimitIsInvalid() const;
    // Stores the text as typed; a valid one (or none) becomes the draft's limit, keeping a
    // parameter chosen while a limit was set.
    void setOutputTokenLimitText(std::string text);
    // The start text of the field for a connection.
    static std::string outputTokenLimitTextFor(const ProviderConnection& connection);

    // ---- Edits ----
    // Changes the draft, then reacts to what changed: the settings fingerprint voids the
    // operation, the revealed key and the last test; the metadata path empties the discovery
    // summary and voids the operation; the discovery flag voids the operation; another saved-key
    // binding hides the revealed key.
    void editDraft(const std::function<void(ProviderConnection&)>& change);
    // Shown absent as on; always stores the explicit value.
    bool automaticCapabilityDiscovery() const;
    void setAutomaticCapabilityDiscovery(bool on);
    // Shown absent as empty; an empty text stores absent, anything else is kept as typed.
    void setCapabilityMetadataPath(const std::string& path);
    // A typed key (the previous one is wiped): hides the revealed key, voids the operation, the
    // last test, every model's capabilities and the discovery summary.
    void setKey(std::string typed);
    void setTab(int page);
    void setAppearsActive(bool active);

    // ---- The API key group ----
    // The stored connection whose saved key applies to the draft; a failing lookup is none.
    std::optional<ProviderConnection> savedKeyConnection() const;
    KeyDisplay keyDisplay() const;
    // The eye button: reveals or hides the saved key while it applies and no key is typed,
    // otherwise shows or hides the typed key.
    void toggleKeyVisibility();

    // ---- Operations ----
    // Voids the current operation: a new id, the task cancelled and dropped, `busy` cleared.
    void invalidateOperation();
    // Starts an operation under the contract every operation follows: the running one is voided,
    // the new id captured; `prepare` (run next, on the main executor) makes the work or throws a
    // start refusal, whose own description becomes `status`; then `busy` is set and the task kept.
    // The work's result is a function applied to the editor on success, only while the captured
    // id is current and no stop was requested; `failed` gets the error while the id is current.
    // Either way `busy` is cleared first.
    using Apply = std::function<void(ProviderConnectionEditorModel&)>;
    void runOperation(const std::function<Task<Apply>(UUID operation)>& prepare,
                      std::function<void(ProviderConnectionEditorModel&, std::exception_ptr)> failed);
    // The task of the running operation, if any.
    const std::optional<WorkspaceTask>& operation() const { return operation_; }

    // Lists the provider's models and, when forced or when the draft does not switch it off, their
    // declared capabilities; merges them into the draft's models, then shows the Models tab.
    void discover(bool forceCapabilities);
    // Sends the test prompt to `selectedTestModel` (16 tokens, under the operation's id as request
    // id), shows the reply as it streams and records the result in the draft's `lastTest`.
    void probe();
    // The status text of an operation's failure; never a transport's or decoder's own text.
    static std::string safeError(const std::exception_ptr& error);
    // A discovery's success: the current draft's models, each marked as listed or not, then the
    // new IDs in their order; with a capability result, each entry's record (or none) and the
    // summary. Chooses the first ID for the test when none is, sets the status and shows the
    // Models tab.
    void applyDiscovery(const std::vector<std::string>& modelIDs, const ProviderDiscoveryResult* result);
    // Appends a piece to the shown reply, keeping its first 4096 grapheme clusters.
    void appendReply(std::string_view piece);

    // ---- Models ----
    // Adds the trimmed manual ID as an enabled model and chooses it for the test; refuses an empty
    // one, one over 512 bytes or one already listed.
    void addManualModel();
    // `automatic` stores absent.
    void setImageInputMode(std::size_t modelIndex, ProviderImageInputMode mode);
    // "" stores absent.
    void setDefaultModel(const std::string& modelID);

    // ---- The bottom bar ----
    bool canSave() const { return !busy(); }
    // Validates, saves the whole draft with the typed key (empty keeps the saved one), then
    // empties the key and closes. A refusal or failure becomes `status`; nothing else changes.
    void save();
    // Cancels the running task and closes; nothing is saved.
    void cancel();
    // Voids the operation and says so.
    void stopTest();
    // The sheet went away: the task is cancelled (the id and `busy` stay), the revealed key
    // hidden and the typed key wiped.
    void disappear();

private:
    void cancelRunningTask();
    void clearKeyDisclosure();
    void wipeKey();
    std::optional<UUID> savedKeyVersion() const;

    Executor& mainExecutor_;
    ProviderConnectionStore& store_;
    PrivateModePreferences& privateMode_;
    std::function<void()> close_;
    std::shared_ptr<ProviderHTTPClient> client_;
    ProviderAPIKeyDisclosure keyDisclosure_;
    std::shared_ptr<ProviderPrivacyGate> gate_;
    std::optional<WorkspaceTask> operation_;
    // The request id of a running probe, for the client's `cancel`.
    std::optional<UUID> probeRequestID_;
    bool privateModeWasOn_ = false;
    ChangeNotifier::Subscription privateModeSubscription_;
    std::shared_ptr<ProviderConnectionEditorModel*> lifetime_;
};

}  // namespace korvel
