/*
 * Keeps the editable state of one provider connection and runs its network operations, listing
 * models and testing one, as coroutines on the main executor. `discover` and `probe` hand a
 * preparation step to `runOperation`, which voids the previous operation, prepares the work and
 * wraps it in `drive`. The work itself never touches the editor: it returns a function that
 * `drive` applies once it has found the editor alive and the operation id unchanged. Draft edits,
 * a typed key and Private Mode switching on meet in `invalidateOperation`, whose new id makes late
 * results and reply pieces fall away. Key text is overwritten before it is dropped.
 */
#include "Application/ProviderSettings/ProviderConnectionEditorModel.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Providers/CurlProviderHTTPClient.h"
#include "Providers/PrivateModeError.h"
#include "Providers/PrivateModePreferences.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderConnectionStore.h"
#include "Providers/ProviderURLError.h"

namespace korvel {

namespace {

// The default model wins over the first in the list. An empty result means nothing is chosen yet,
// and `applyDiscovery` then picks the first returned ID.
std::string firstTestModel(const ProviderConnection& connection) {
    if (connection.defaultModelID) return *connection.defaultModelID;
    if (!connection.models.empty()) return connection.models.front().id;
    return {};
}

// Ends an operation's work and applies its outcome only while the operation is still current.
Task<void> drive(std::weak_ptr<ProviderConnectionEditorModel*> weak, UUID id, Task<ProviderConnectionEditorModel::Apply> work,
                 std::function<void(ProviderConnectionEditorModel&, std::exception_ptr)> failed) {
    // Fetched before the await, so the check further down sees a stop requested while the work was
    // running.
    const std::stop_token token = co_await currentStopToken();
    ProviderConnectionEditorModel::Apply apply;
    std::exception_ptr failure;
    try {
        apply = co_await std::move(work);
    } catch (...) {
        // Only stored here, because the editor may be gone or busy with a newer operation; the
        // checks below come before anything touches it.
        failure = std::current_exception();
    }
    // The weak pointer refers to a holder of the editor's address that the destructor releases, so
    // a task that finishes after the editor's end stops here.
    const auto alive = weak.lock();
    if (!alive) co_return;
    ProviderConnectionEditorModel& editor = **alive;
    if (editor.operationID() != id) co_return;
    // Failures are looked at before the stop flag. After `cancel` or `disappear` the id is
    // unchanged, so work that ends with a cancellation error still clears `busy` and reaches
    // `failed`, while work that succeeded despite the stop is dropped by the next check.
    if (failure) {
        editor.busy.set(false);
        if (failed) failed(editor, failure);
        co_return;
    }
    if (token.stop_requested()) co_return;
    editor.busy.set(false);
    // Runs after `busy` is cleared, so the function sees an idle editor and anything it sets is
    // the final state.
    if (apply) apply(editor);
}

}  // namespace

ProviderConnectionEditorModel::ProviderConnectionEditorModel(Executor& mainExecutor, ProviderConnectionStore& store,
                                                             PrivateModePreferences& privateMode, ProviderConnection initial,
                                                             std::function<void()> close, ClientFactory makeClient,
                                                             std::shared_ptr<ProviderPrivacyGate> gate)
    : registrar_(mainExecutor),
      draft(registrar_, "draft", std::move(initial)),
      mainExecutor_(mainExecutor),
      store_(store),
      privateMode_(privateMode),
      close_(std::move(close)),
      client_(makeClient ? makeClient() : std::make_shared<CurlProviderHTTPClient>()),
      gate_(gate ? std::move(gate) : ProviderPrivacyGate::shared()),
      lifetime_(std::make_shared<ProviderConnectionEditorModel*>(this)) {
    // Reads `draft()` and not `initial`, which has already been moved from.
    outputTokenLimitText.set(outputTokenLimitTextFor(draft()));
    selectedTestModel.set(firstTestModel(draft()));
    // Recorded before subscribing, so the first notification is compared with the real starting
    // state.
    privateModeWasOn_ = privateMode_.isEnabled();
    privateModeSubscription_ = privateMode_.changes().observe([this] {
        const bool on = privateMode_.isEnabled();
        // Only the step from off to on acts. A notification that leaves the mode on, or turns it
        // off, updates the remembered value and nothing else.
        const bool switchedOn = on && !privateModeWasOn_;
        privateModeWasOn_ = on;
        if (!switchedOn) return;
        // Voiding comes first: the old operation's id is then out of date, so its outcome cannot
        // replace the status set next.
        invalidateOperation();
        status.set(PrivateModeError(PrivateModeError::Case::localModelsOnly).description());
    });
}

ProviderConnectionEditorModel::~ProviderConnectionEditorModel() {
    // Released first, so tasks that resume during or after the cancellation no longer find an
    // editor to write to.
    lifetime_.reset();
    cancelRunningTask();
    wipeKey();
}

bool ProviderConnectionEditorModel::privateModeEnabled() const { return privateMode_.isEnabled(); }

// ---- Output limit ----

std::optional<std::int64_t> ProviderConnectionEditorModel::positiveOutputTokenLimit(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char character : text) {
        if (character < '0' || character > '9') return std::nullopt;
        const int digit = character - '0';
        // Tests for overflow before multiplying. With 922337203685477580 read so far, a next digit
        // 7 gives exactly the 64-bit maximum and passes; for 8 the bound drops to
        // 922337203685477579 and the text is refused.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // Catches "0" and "000"; "007" passes as 7.
    if (value == 0) return std::nullopt;
    return value;
}

bool ProviderConnectionEditorModel::outputTokenLimitIsInvalid() const {
    const std::string_view trimmed = unicode::trimmingWhitespace(outputTokenLimitText());
    return !trimmed.empty() && !positiveOutputTokenLimit(trimmed);
}

std::string ProviderConnectionEditorModel::outputTokenLimitTextFor(const ProviderConnection& connection) {
    // The flag has three states. Absent: the number is shown unless it equals the unset value.
    // True: the number is shown even then. False: the field is blank whatever number is stored.
    if (!connection.hasExplicitOutputTokenLimit) {
        return connection.maximumOutputTokens == ProviderConnection::unsetOutputTokenMaximum ? std::string()
                                                                                             : std::to_string(connection.maximumOutputTokens);
    }
    return *connection.hasExplicitOutputTokenLimit ? std::to_string(connection.maximumOutputTokens) : std::string();
}

void ProviderConnectionEditorModel::setOutputTokenLimitText(std::string text) {
    // Stored before validation, so the field keeps what was typed and `outputTokenLimitIsInvalid`
    // can judge it.
    outputTokenLimitText.set(text);
    const std::string trimmed(unicode::trimmingWhitespace(text));
    const std::optional<std::int64_t> limit = positiveOutputTokenLimit(trimmed);
    // Invalid text leaves the draft's previous limit in place; `save` refuses while such text is
    // in the field.
    if (!trimmed.empty() && !limit) return;
    editDraft([&](ProviderConnection& connection) {
        // Must run before the limit is written, since it asks about the old one. Going from no
        // limit to 500 picks the default parameter name, 500 to 800 keeps the name already chosen,
        // and blanking the field resets it.
        if (!connection.hasOutputTokenLimit() || trimmed.empty()) connection.outputTokenField = "max_completion_tokens";
        // Blank text stores an explicit false, not an absent flag, so `outputTokenLimitTextFor`
        // shows a blank field for it later.
        connection.hasExplicitOutputTokenLimit = limit.has_value();
        connection.maximumOutputTokens = limit.value_or(ProviderConnection::unsetOutputTokenMaximum);
    });
}

// ---- Edits ----

std::optional<ProviderConnection> ProviderConnectionEditorModel::savedKeyConnection() const {
    try {
        // The lookup depends on the draft as it is now, so an edit can change which stored
        // connection, if any, supplies the key.
        return store_.savedCredentialConnection(draft());
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<UUID> ProviderConnectionEditorModel::savedKeyVersion() const {
    const auto saved = savedKeyConnection();
    if (!saved) return std::nullopt;
    return saved->version;
}

void ProviderConnectionEditorModel::editDraft(const std::function<void(ProviderConnection&)>& change) {
    // A copy, because the draft is replaced below and each reaction compares the old value with
    // the new one.
    const ProviderConnection before = draft();
    // Has to be taken before the draft changes, as the lookup reads the draft.
    const std::optional<UUID> savedBefore = savedKeyVersion();
    ProviderConnection changed = before;
    change(changed);
    // Setting a value to what it already was ends here, so it cannot cancel a running operation or
    // hide a key.
    if (changed == before) return;
    draft.set(std::move(changed));

    const ProviderConnection& after = draft();
    if (after.fingerprint() != before.fingerprint()) {
        clearKeyDisclosure();
        revealsReplacementKey.set(false);
        // Modifies the draft directly; going through `editDraft` would start the whole round of
        // reactions again from inside itself.
        if (after.lastTest) draft.modify([](ProviderConnection& connection) { connection.lastTest.reset(); });
        invalidateOperation();
    }
    // Checked apart from the fingerprint, because a different stored version can come to apply to
    // the draft even when the fingerprint is the same.
    if (savedKeyVersion() != savedBefore) {
        clearKeyDisclosure();
        revealsReplacementKey.set(false);
    }
    if (draft().capabilityMetadataPath != before.capabilityMetadataPath) {
        discoverySummary.set("");
        invalidateOperation();
    }
    // Compares the optional values, so going from absent to an explicit true counts as a change
    // although both read as on.
    if (draft().automaticCapabilityDiscovery != before.automaticCapabilityDiscovery) invalidateOperation();
}

bool ProviderConnectionEditorModel::automaticCapabilityDiscovery() const { return draft().automaticCapabilityDiscovery.value_or(true); }

void ProviderConnectionEditorModel::setAutomaticCapabilityDiscovery(bool on) {
    editDraft([on](ProviderConnection& connection) { connection.automaticCapabilityDiscovery = on; });
}

void ProviderConnectionEditorModel::setCapabilityMetadataPath(const std::string& path) {
    editDraft([&path](ProviderConnection& connection) {
        if (path.empty()) {
            connection.capabilityMetadataPath.reset();
        } else {
            connection.capabilityMetadataPath = path;
        }
    });
}

void ProviderConnectionEditorModel::setKey(std::string typed) {
    // Entering the same key again keeps test results and capabilities. The local copy is still
    // overwritten, since destroying a string does not erase its characters.
    if (typed == key()) {
        OPENSSL_cleanse(typed.data(), typed.size());
        return;
    }
    // The old key is zeroed in place before the swap, which then moves the new text in and leaves
    // the zeroed one in `typed`.
    key.modify([&typed](std::string& value) {
        OPENSSL_cleanse(value.data(), value.size());
        value.swap(typed);
    });
    OPENSSL_cleanse(typed.data(), typed.size());

    clearKeyDisclosure();
    // An emptied field goes back to hidden, so the next key typed does not start out readable.
    if (key().empty()) revealsReplacementKey.set(false);
    // The key lives outside the draft, so `editDraft` would not notice that it changed; the
    // reactions are carried out here by hand.
    draft.modify([](ProviderConnection& connection) {
        connection.lastTest.reset();
        for (ProviderModelChoice& model : connection.models) model.capabilities.reset();
    });
    discoverySummary.set("");
    invalidateOperation();
}

void ProviderConnectionEditorModel::setTab(int page) {
    // Choosing the current tab again does not hide a key. A real change does, including the switch
    // `applyDiscovery` makes.
    if (page == tab()) return;
    tab.set(page);
    clearKeyDisclosure();
    revealsReplacementKey.set(false);
}

void ProviderConnectionEditorModel::setAppearsActive(bool active) {
    if (active == appearsActive()) return;
    appearsActive.set(active);
    // Becoming active again does not bring a key back into view; the user has to press the eye
    // once more.
    if (active) return;
    clearKeyDisclosure();
    revealsReplacementKey.set(false);
}

// ---- The API key group ----

ProviderConnectionEditorModel::KeyDisplay ProviderConnectionEditorModel::keyDisplay() const {
    (void)keyDisclosureChanges();
    // The read above ties observers to the change counter, because `keyDisclosure_` is not an
    // observed property and its changes would go unseen.
    KeyDisplay display;
    const std::optional<ProviderConnection> saved = savedKeyConnection();
    const auto& revealed = keyDisclosure_.revealed();
    // The revealed key must match both the id and the version of the connection that applies now.
    // Otherwise a key revealed earlier could be shown for a different or since replaced entry. A
    // typed key takes precedence over it.
    if (appearsActive() && key().empty() && saved && ProviderAPIKeyDisclosure::hasSavedKey(*saved) && revealed &&
        revealed->id == saved->id && revealed->version == saved->version) {
        display.mode = KeyDisplay::Mode::revealedSavedKey;
        display.revealedKey = revealed->key;
    } else if (appearsActive() && revealsReplacementKey() && !key().empty()) {
        display.mode = KeyDisplay::Mode::typedKeyInClear;
    }
    display.placeholder = saved ? "***" : "Enter API key";
    if (display.mode == KeyDisplay::Mode::revealedSavedKey) {
        display.note = revealedKeyNote;
    } else if (saved) {
        display.note = keepSavedKeyNote;
    }
    // A read failure is reported only for the connection that applies now, not for one tried
    // before the draft changed.
    display.readFailed = saved && keyDisclosure_.failedConnectionID() == saved->id;
    display.eyeEnabled = saved.has_value() || !key().empty();
    display.showsInClear = display.mode != KeyDisplay::Mode::secureField;
    return display;
}

void ProviderConnectionEditorModel::toggleKeyVisibility() {
    const std::optional<ProviderConnection> saved = savedKeyConnection();
    if (saved && key().empty()) {
        keyDisclosure_.toggle(*saved, store_);
        // Raised whether the read succeeded or failed, so that a failure is displayed too.
        keyDisclosureChanges.set(keyDisclosureChanges() + 1);
        return;
    }
    // Reached with a typed key, or with neither a typed nor a saved one. In the second case
    // `keyDisplay` still reports the secure field, as it asks for a non-empty key.
    revealsReplacementKey.set(!revealsReplacementKey());
}

// ---- Operations ----

void ProviderConnectionEditorModel::cancelRunningTask() {
    // Leaves `operationID` and `busy` alone. Callers that also want the outcome discarded use
    // `invalidateOperation`.
    if (operation_) operation_->cancel();
    if (probeRequestID_) client_->cancel(*probeRequestID_);
    probeRequestID_.reset();
}

void ProviderConnectionEditorModel::invalidateOperation() {
    // Renewed before the cancellation, so that work which ends as a result of it already counts as
    // out of date.
    operationID.set(UUID::random());
    cancelRunningTask();
    operation_.reset();
    busy.set(false);
}

void ProviderConnectionEditorModel::runOperation(const std::function<Task<Apply>(UUID operation)>& prepare,
                                                 std::function<void(ProviderConnectionEditorModel&, std::exception_ptr)> failed) {
    invalidateOperation();
    const UUID id = operationID();
    std::optional<Task<Apply>> work;
    try {
        // `prepare` runs synchronously inside the try block. If it throws, no task exists, `busy`
        // is still false from the call above and `failed` is not called.
        work.emplace(prepare(id));
    } catch (...) {
        status.set(errorDescription(std::current_exception()));
        return;
    }
    busy.set(true);
    // `drive` takes `lifetime_` as a weak pointer, so a running task does not keep the editor
    // alive.
    operation_ = WorkspaceTask::start(mainExecutor_, drive(lifetime_, id, std::move(*work), std::move(failed)));
}

// ---- Discovery and the model test ----

namespace {

// Takes its inputs by value and shares ownership of the client, so they stay valid in the
// coroutine even when the editor goes away during the request.
Task<ProviderConnectionEditorModel::Apply> discovering(std::shared_ptr<ProviderHTTPClient> client, ProviderConnection copy,
                                                       std::optional<std::string> credential, ProviderPrivacyPermit permit, bool capabilities,
                                                       std::vector<std::string> preferred) {
    if (capabilities) {
        Task<ProviderDiscoveryResult> asking = client->discoverCapabilities(copy, credential, std::move(preferred), true, permit);
        ProviderDiscoveryResult result = co_await std::move(asking);
        // The returned function owns the result; the pointer it passes on is valid only for the
        // duration of that call.
        co_return [result = std::move(result)](ProviderConnectionEditorModel& editor) { editor.applyDiscovery(result.modelIDs, &result); };
    }
    Task<std::vector<std::string>> listing = client->discover(copy, credential, permit);
    std::vector<std::string> ids = co_await std::move(listing);
    co_return [ids = std::move(ids)](ProviderConnectionEditorModel& editor) { editor.applyDiscovery(ids, nullptr); };
}

// Hands reply pieces to the editor on the main executor, while the probe is still its operation.
Task<void> deliverReply(std::weak_ptr<ProviderConnectionEditorModel*> weak, UUID id, std::vector<std::string> pieces) {
    const auto alive = weak.lock();
    if (!alive) co_return;
    ProviderConnectionEditorModel& editor = **alive;
    // One check covers the whole batch, because the loop below never suspends and the id cannot
    // change between pieces.
    if (editor.operationID() != id) co_return;
    for (const std::string& piece : pieces) editor.appendReply(piece);
}

Task<ProviderConnectionEditorModel::Apply> probing(std::shared_ptr<ProviderHTTPClient> client, std::weak_ptr<ProviderConnectionEditorModel*> weak,
                                                   Executor& main, ProviderConnection copy, std::optional<std::string> credential,
                                                   ProviderPrivacyPermit permit, std::string modelID, UUID id) {
    // Started before the request is made, so the recorded time covers the whole exchange,
    // streaming included. A steady clock is not disturbed by changes to the system time.
    const auto started = std::chrono::steady_clock::now();
    // Captures only the weak holder and the id, and binds each delivery to the main executor,
    // where the editor may be changed.
    ProviderHTTPClient::TextHandler onText = [weak, id, &main](std::vector<std::string> pieces) {
        return deliverReply(weak, id, std::move(pieces)).on(main);
    };
    Task<ProviderGenerationOutcome> generating =
        client->generate(copy, credential, modelID, std::string(ProviderConnectionEditorModel::testPrompt), {},
                         ProviderConnectionEditorModel::testOutputTokens, id, std::nullopt, permit, std::move(onText));
    const ProviderGenerationOutcome outcome = co_await std::move(generating);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Uses the fingerprint of the copy that was sent, so the result names the settings actually
    // tested.
    ProviderTestResult result{copy.fingerprint(), modelID, Date::now(), elapsed, outcome.usedStreaming};
    co_return [result = std::move(result)](ProviderConnectionEditorModel& editor) {
        editor.draft.modify([&](ProviderConnection& connection) { connection.lastTest = result; });
        editor.status.set(std::string(ProviderConnectionEditorModel::testPassedText));
    };
}

}  // namespace

void ProviderConnectionEditorModel::discover(bool forceCapabilities) {
    runOperation(
        [this, forceCapabilities](UUID) {
            // Permit and credential are obtained before the status changes or a request starts. An
            // exception from either goes to `runOperation`, which shows its description.
            const ProviderConnection copy = draft();
            const ProviderPrivacyPermit permit = gate_->currentPermit();
            std::optional<std::string> credential = store_.credential(copy, key());
            const bool capabilities = forceCapabilities || copy.automaticCapabilityDiscovery.value_or(true);
            std::vector<std::string> preferred;
            if (capabilities) {
                // The test model comes first; if it is also enabled, the loop adds it a second
                // time.
                preferred.push_back(selectedTestModel());
                for (const ProviderModelChoice& model : copy.models) {
                    if (model.enabled) preferred.push_back(model.id);
                }
            }
            status.set(std::string(retrievingText));
            return discovering(client_, copy, std::move(credential), permit, capabilities, std::move(preferred));
        },
        [](ProviderConnectionEditorModel& editor, std::exception_ptr error) { editor.status.set(safeError(error)); });
}

void ProviderConnectionEditorModel::applyDiscovery(const std::vector<std::string>& modelIDs, const ProviderDiscoveryResult* result) {
    const auto returned = [&modelIDs](const std::string& id) { return std::find(modelIDs.begin(), modelIDs.end(), id) != modelIDs.end(); };
    // Merges into the draft as it is now, not the copy the request was made from, so models added
    // meanwhile survive. With a, b in the draft and b, c returned, a stays but is marked unlisted,
    // b is listed and c is appended.
    draft.modify([&](ProviderConnection& connection) {
        std::vector<ProviderModelChoice> merged;
        for (ProviderModelChoice model : connection.models) {
            model.listed = returned(model.id);
            merged.push_back(std::move(model));
        }
        for (const std::string& id : modelIDs) {
            // Searches the merged list and not the draft's, so an ID the provider returns twice is
            // added once.
            if (std::any_of(merged.begin(), merged.end(), [&id](const ProviderModelChoice& model) { return model.id == id; })) continue;
            ProviderModelChoice added;
            added.id = id;
            added.listed = true;
            merged.push_back(std::move(added));
        }
        // A capability run replaces every record, clearing those of models without an entry. A
        // plain listing passes null and leaves earlier records as they are.
        if (result != nullptr) {
            for (ProviderModelChoice& model : merged) {
                const auto found = result->capabilities.find(model.id);
                if (found == result->capabilities.end()) {
                    model.capabilities.reset();
                } else {
                    model.capabilities = found->second;
                }
            }
        }
        connection.models = std::move(merged);
        connection.modelsFetchedAt = Date::now();
    });
    if (result != nullptr) discoverySummary.set(result->summary);
    // An existing choice is kept even if the provider did not return it.
    if (selectedTestModel().empty() && !modelIDs.empty()) selectedTestModel.set(modelIDs.front());
    status.set(result != nullptr ? result->summary
                                 : "Retrieved " + std::to_string(modelIDs.size()) +
                                       " model IDs. Choose models on the Models tab; generation has not been tested.");
    busy.set(false);
    setTab(modelsTab);
}

void ProviderConnectionEditorModel::probe() {
    runOperation(
        [this](UUID id) {
            const ProviderConnection copy = draft();
            const std::string modelID = selectedTestModel();
            const ProviderPrivacyPermit permit = gate_->currentPermit();
            std::optional<std::string> credential = store_.credential(copy, key());
            // Cleared only after permit and credential were obtained, so a refused start leaves
            // the previous reply on screen.
            testReply.set("");
            status.set(std::string(testingText));
            // The operation id doubles as the request id; remembering it lets `cancelRunningTask`
            // stop the request at the client as well as the task.
            probeRequestID_ = id;
            return probing(client_, lifetime_, mainExecutor_, copy, std::move(credential), permit, modelID, id);
        },
        [](ProviderConnectionEditorModel& editor, std::exception_ptr error) { editor.status.set(safeError(error)); });
}

void ProviderConnectionEditorModel::appendReply(std::string_view piece) {
    // Old and new text are split again together, because a cluster can span two pieces: an "e"
    // followed by a combining accent in the next piece counts as one, not two.
    const std::string joined = testReply() + std::string(piece);
    std::size_t clusters = 0;
    std::size_t end = 0;
    unicode::forEachGraphemeWhile(joined, [&](std::string_view cluster) {
        if (clusters == longestReplyGraphemes) return false;
        ++clusters;
        // Byte offset just past the last cluster kept, so the cut below never falls inside a
        // character.
        end = static_cast<std::size_t>(cluster.data() + cluster.size() - joined.data());
        return true;
    });
    testReply.set(joined.substr(0, end));
}

std::string ProviderConnectionEditorModel::safeError(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const PrivateModeError& privateMode) {
        return privateMode.description();
    } catch (const CancellationError&) {
        return std::string(stoppedText);
    } catch (const ProviderURLError& url) {
        // Other URL errors leave the try block here and end at the generic text, as do a null
        // pointer and unknown exception types.
        if (url.code() == ProviderURLError::Code::cancelled) return std::string(stoppedText);
    } catch (const ProviderClientError& client) {
        return client.description();
    } catch (...) {
    }
    return std::string(genericFailureText);
}

// ---- Models ----

void ProviderConnectionEditorModel::addManualModel() {
    const std::string trimmed(unicode::trimmingWhitespace(manualModel()));
    const auto& models = draft().models;
    // The length is counted in bytes, so an ID with non-ASCII characters reaches the limit with
    // fewer characters. A refusal leaves the field untouched for correction.
    if (trimmed.empty() || trimmed.size() > longestManualModelID ||
        std::any_of(models.begin(), models.end(), [&trimmed](const ProviderModelChoice& model) { return model.id == trimmed; })) {
        status.set(std::string(manualModelRefusal));
        return;
    }
    // Bypasses `editDraft`, so a running discovery carries on and later merges its IDs into the
    // list that includes this model.
    draft.modify([&trimmed](ProviderConnection& connection) {
        ProviderModelChoice added;
        added.id = trimmed;
        added.enabled = true;
        connection.models.push_back(std::move(added));
    });
    selectedTestModel.set(trimmed);
    manualModel.set("");
}

void ProviderConnectionEditorModel::setImageInputMode(std::size_t modelIndex, ProviderImageInputMode mode) {
    // An index beyond the current list is ignored, which protects the unchecked access below.
    if (modelIndex >= draft().models.size()) return;
    editDraft([&](ProviderConnection& connection) {
        auto& chosen = connection.models[modelIndex].imageInputMode;
        if (mode == ProviderImageInputMode::automatic) {
            chosen.reset();
        } else {
            chosen = mode;
        }
    });
}

void ProviderConnectionEditorModel::setDefaultModel(const std::string& modelID) {
    editDraft([&modelID](ProviderConnection& connection) {
        if (modelID.empty()) {
            connection.defaultModelID.reset();
        } else {
            connection.defaultModelID = modelID;
        }
    });
}

// ---- The bottom bar ----

void ProviderConnectionEditorModel::save() {
    try {
        // Invalid text never reaches the draft, which still holds the earlier limit. Without this
        // check that old limit would be saved in place of what the field shows.
        if (outputTokenLimitIsInvalid()) throw ProviderClientError::invalid(std::string(invalidLimitSaveText));
        const ProviderConnection& edited = draft();
        // Applies to enabled connections only; a disabled one may be saved without any chosen
        // model.
        if (edited.enabled && std::none_of(edited.models.begin(), edited.models.end(), [](const auto& model) { return model.enabled; })) {
            throw ProviderClientError::invalid(std::string(noEnabledModelText));
        }
        (void)store_.save(edited, key());
    } catch (...) {
        status.set(errorDescription(std::current_exception()));
        return;
    }
    // Wiped only after the store accepted the connection, so a failed save keeps the typed key for
    // another attempt.
    wipeKey();
    if (close_) close_();
}

void ProviderConnectionEditorModel::cancel() {
    cancelRunningTask();
    if (close_) close_();
}

void ProviderConnectionEditorModel::stopTest() {
    // The new id discards the operation's own outcome, so the stopped message has to be set here.
    invalidateOperation();
    status.set(std::string(stoppedText));
}

void ProviderConnectionEditorModel::disappear() {
    cancelRunningTask();
    clearKeyDisclosure();
    revealsReplacementKey.set(false);
    wipeKey();
}

void ProviderConnectionEditorModel::clearKeyDisclosure() {
    // Returns early when nothing is revealed and no failure is remembered, so the counter moves,
    // and observers react, only on a real change.
    if (!keyDisclosure_.revealed() && !keyDisclosure_.failedConnectionID()) return;
    keyDisclosure_.clear();
    keyDisclosureChanges.set(keyDisclosureChanges() + 1);
}

void ProviderConnectionEditorModel::wipeKey() {
    if (key().empty()) return;
    // Overwritten before clearing, because `clear` only resets the length and leaves the
    // characters in memory.
    key.modify([](std::string& value) {
        OPENSSL_cleanse(value.data(), value.size());
        value.clear();
    });
}

}  // namespace korvel
