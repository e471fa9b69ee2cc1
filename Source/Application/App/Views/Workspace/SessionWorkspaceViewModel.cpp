/*
 * Derives what the workspace of one Session shows and sends from the workspace model, the window
 * state, the model and connection stores and the saved defaults. Changes in these sources are
 * relayed into one notifier, and a listener then reads the getters again. The request snapshot and
 * the input estimate are cached beside the inputs they were built from; the list of files to send
 * follows from the snapshot, and the estimate and the attachment checks follow from that list. The
 * Session itself is a copy, replaced through `setSession`, whose revision number tells the caches
 * that it changed. The draft and the pending files stay in the window state, stored by Session ID.
 */
#include "Views/Workspace/SessionWorkspaceViewModel.h"

#include <QLocale>
#include <QString>

#include <algorithm>
#include <unordered_set>

#include "Application/Workspace/RequestOutputBudget.h"
#include "Application/Workspace/SessionAttachmentAdmissionPolicy.h"
#include "Application/Workspace/SessionTranscriptFollowRevision.h"
#include "Application/Workspace/TurnLifecycleProjection.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "KORVELCore/Context/KORVELContextBuilder.h"
#include "KORVELCore/Context/KORVELOutputBudgetPolicy.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELPlatform/Async/Start.h"

namespace korvel {

namespace {

std::string optionalText(const std::optional<std::string>& value, const char* absent) { return value ? *value : std::string(absent); }

bool isMedia(KORVELAttachmentFormat format) { return mediaKind(format).has_value(); }

// A missing reference and one that fails its own validation count the same. Callers ask this for
// media formats only.
bool hasValidManagedReference(const KORVELAcceptedAttachment& attachment) {
    const std::optional<RuntimeMediaReference> reference = attachment.runtimeMediaReference();
    return reference && reference->validate();
}

// Joins the fields with slashes, with "none" for a missing turn or state. With three turns and 120
// bytes of output the text reads "<session>/3/<turn>/<state>/120/0"; when the output grows to 128
// bytes the text differs, although turn and state are the same.
std::string followRevisionText(const SessionTranscriptFollowRevision& revision) {
    std::string text = revision.sessionID.uuidString() + "/" + std::to_string(revision.turnCount) + "/";
    text += revision.latestTurnID ? revision.latestTurnID->uuidString() : std::string("none");
    text += "/";
    text += revision.latestTurnState ? std::string(rawValue(*revision.latestTurnState)) : std::string("none");
    text += "/" + std::to_string(revision.latestOutputUTF8Count) + "/" + std::to_string(revision.latestErrorUTF8Count);
    return text;
}

}  // namespace

// Everything the preview snapshot is built from; equal inputs give an equal snapshot. The Session
// is `session_` at `sessionRevision`.
struct SessionWorkspaceViewModel::SnapshotInputs {
    // Stands in for comparing the whole Session. This works because `setSession` raises the number
    // whenever it stores a different Session.
    std::uint64_t sessionRevision = 0;
    std::string draft;
    KORVELContextStrategy strategy{};
    std::vector<KORVELAcceptedAttachment> attachments;
    std::set<UUID> excluded;
    std::int64_t maxOutputTokens = 0;
    // At most one of these two is set: `snapshotInputs` looks for a Local model only after finding
    // no connection. With neither, no snapshot is built.
    std::optional<ProviderConnection> connection;  // the Client branch
    std::optional<CuratedModel> model;             // the Local branch

    // The comparison covers every member, so a field added here becomes part of the cache key at
    // once. A value the snapshot build reads but this struct lacks would leave an old snapshot in
    // use after that value changes.
    friend bool operator==(const SnapshotInputs&, const SnapshotInputs&) = default;
};

// The cache key of the capacity estimate. Its attachments are the resolved files to send,
// automatic ones included, so exclusions need no field of their own here.
struct SessionWorkspaceViewModel::EstimateInputs {
    std::uint64_t sessionRevision = 0;
    std::string draft;
    KORVELContextStrategy strategy{};
    std::int64_t maxOutputTokens = 0;
    std::vector<KORVELAcceptedAttachment> attachments;
    // Not optional, because `inputCapacityEstimate` returns before making a key when no installed
    // model is selected.
    CuratedModel model;

    friend bool operator==(const EstimateInputs&, const EstimateInputs&) = default;
};

SessionWorkspaceViewModel::SessionWorkspaceViewModel(WorkspaceModel& model, WorkspaceWindowState& windowState, KORVELSession session,
                                                     std::shared_ptr<UserDefaults> defaults, Given given)
    : model_(model), windowState_(windowState), session_(std::move(session)), defaults_(std::move(defaults)), given_(std::move(given)) {
    // Other phases are dropped, so a listener that reads the getters on a notification finds the
    // new values.
    auto relay = [this](std::string_view, ObservationPhase phase) {
        if (phase == ObservationPhase::didChange) changes_.notifyChanged();
    };
    observations_.push_back(model_.registrar().observe("", relay));
    observations_.push_back(windowState_.registrar().observe("", relay));
    auto notify = [this] { changes_.notifyChanged(); };
    // The getters also read these stores directly, so their notifiers feed the same signal.
    // Without them the picker options or the model list on screen could stay behind a change.
    storeSubscriptions_.push_back(model_.localModels().changes().observe(notify));
    storeSubscriptions_.push_back(model_.providers().changes().observe(notify));
    storeSubscriptions_.push_back(model_.privateModePreferences().changes().observe(notify));
    // The reader may come without a notifier; its changes are then not followed.
    if (given_.reader.changes != nullptr) storeSubscriptions_.push_back(given_.reader.changes->observe(notify));
}

SessionWorkspaceViewModel::SessionWorkspaceViewModel(WorkspaceModel& model, WorkspaceWindowState& windowState, KORVELSession session,
                                                     std::shared_ptr<UserDefaults> defaults)
    : SessionWorkspaceViewModel(model, windowState, std::move(session), std::move(defaults), Given{}) {}

// Clears the flag shared with running attachment verifications. They test it after every wait and
// stop before touching this object once it is gone.
SessionWorkspaceViewModel::~SessionWorkspaceViewModel() {
    *alive_ = false;
    for (const TimerHandle& timer : copyFeedbackTimers_) timer.cancel();
}

// An equal Session returns early: the revision stays, the caches stay valid and no listener is
// called.
void SessionWorkspaceViewModel::setSession(KORVELSession session) {
    if (session == session_) return;
    session_ = std::move(session);
    // Raised before the notification, because listeners may read the snapshot at once and the
    // caches compare this number to see that the Session is a new one.
    ++sessionRevision_;
    changes_.notifyChanged();
}

std::string SessionWorkspaceViewModel::draft() const { return windowState_.draft(session_.id); }

// Sends no notification itself; listeners hear of the new draft through the window state observer
// set up in the constructor.
void SessionWorkspaceViewModel::setDraft(std::string text) { windowState_.setDraft(std::move(text), session_.id); }

// Zero covers both missing defaults and a setting without a stored number, so a caller cannot tell
// the two apart.
std::int64_t SessionWorkspaceViewModel::configuredMaximumOutputTokens() const {
    if (!defaults_) return 0;
    return defaults_->integer(KORVELOutputBudgetPreferenceKeys::manualMaximumTokens).value_or(0);
}

// ---- Derived request state ----

std::string SessionWorkspaceViewModel::pendingStatusText() const {
    // The checks go from strongest to weakest: no pending submission gives an empty text, a
    // failure message hides the phase, and only then does the phase choose the wording.
    const std::optional<PendingSessionSubmission> pending = model_.pendingSubmission(session_.id);
    if (!pending) return "";
    if (pending->failureMessage) return *pending->failureMessage;
    // This general name stays when the catalogue is not loaded or does not list the pending model.
    std::string modelName = "Local model";
    if (const auto& catalogue = model_.localModels().catalogue()) {
        for (const CuratedModel& candidate : catalogue->models) {
            if (candidate.id == pending->modelID) {
                modelName = candidate.displayName;
                break;
            }
        }
    }
    const SessionRequestPhase phase = model_.requestPhase(session_.id);
    using Case = SessionRequestPhase::Case;
    switch (phase.kind) {
        case Case::waiting:
            // A queue record with position 2 gives "Waiting for Local memory · position 2";
            // without a record the position is left out.
            if (phase.queueRecord) return "Waiting for Local memory \u00B7 position " + std::to_string(phase.queueRecord->position);
            return "Waiting for Local memory";
        // A submission is known to be pending at this point, so an idle phase is shown as
        // preparation and not as nothing to do.
        case Case::idle: return "Preparing the request\u2026";
        case Case::releasingModel: return "Releasing the previous model\u2026";
        case Case::preparingModel: return "Loading " + modelName + "\u2026";
        case Case::preflighting: return "Calculating the exact token and memory budget\u2026";
        case Case::generating: return "Starting generation\u2026";
    }
    // Reached only by a value that has no case above, since each case returns.
    return "";
}

// Changes when the transcript grows, when another submission becomes pending or when its status
// text changes. A move in the queue from position 2 to 1 is therefore enough. Without a submission
// the text ends in "-none-".
std::string SessionWorkspaceViewModel::transcriptActivityRevision() const {
    const std::optional<PendingSessionSubmission> pending = model_.pendingSubmission(session_.id);
    return followRevisionText(SessionTranscriptFollowRevision::of(session_)) + "-" +
           (pending ? pending->requestID.uuidString() : std::string("none")) + "-" + pendingStatusText();
}

std::int64_t SessionWorkspaceViewModel::maxOutputTokens() const { return requestedMaximumOutputTokens(session_, defaults_.get()); }

// Models without a revision are left out. `modelSelectionReconciliationRevision` reads the
// revision of every model returned here without testing it, so this filter must stay.
std::vector<CuratedModel> SessionWorkspaceViewModel::installedAvailableModels() const {
    std::vector<CuratedModel> models = model_.localModels().enabledInstalledModels();
    std::erase_if(models, [](const CuratedModel& model) { return !model.revision; });
    return models;
}

// Packs the facts that matter to model selection into one text, so that a plain comparison shows
// whether any of them changed. Local model m1 at revision r2, with no preferred or fallback model
// and m1 and m3 installed, gives "normal|ready|idle|local|m1|r2|none|automatic|m1@r2,m3@r1".
std::string SessionWorkspaceViewModel::modelSelectionReconciliationRevision() const {
    LocalModelLibrary& library = model_.localModels();
    std::vector<std::string> pieces;
    pieces.push_back(model_.privateModePreferences().isEnabled() ? "private" : "normal");
    // A factory reset counts as deferred whatever the check for this Session would say. When it
    // ends and the Session can be changed, the piece turns to "ready", and the new text marks that
    // reconciliation is due again.
    if (model_.isFactoryResetInProgress()) {
        pieces.push_back("deferred");
    } else {
        pieces.push_back(model_.canMutatePersistedData(session_.id) ? "ready" : "deferred");
    }
    // The end of a request changes this piece, so the text differs even when the selection stayed
    // the same.
    pieces.push_back(model_.isRequestActive(session_.id) ? "busy" : "idle");
    if (const auto& target = session_.providerTarget) {
        // The configuration version is included, so a new version in the target counts as a change
        // although connection and model are the same.
        pieces.push_back("provider:" + target->connectionID.uuidString() + "|" + target->modelID + "|" +
                         (target->configurationVersion ? "version:" + target->configurationVersion->uuidString() : std::string("unversioned")));
    } else {
        pieces.push_back("local");
    }
    pieces.push_back(optionalText(session_.selectedModelID, "none"));
    pieces.push_back(optionalText(session_.selectedModelRevision, "none"));
    pieces.push_back(optionalText(library.preferredSessionModelID(), "none"));
    pieces.push_back(optionalText(library.protectedFallbackModelID(), "automatic"));
    std::string models;
    // The pieces keep the order of the library, so the same models in another order also give a
    // different text.
    for (const CuratedModel& model : installedAvailableModels()) {
        if (!models.empty()) models += ",";
        models += model.id + "@" + *model.revision;
    }
    pieces.push_back(models);
    std::string text;
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        if (index > 0) text += "|";
        text += pieces[index];
    }
    return text;
}

// An ID that matches no known project gives the same empty result as a Session without a project.
std::optional<std::string> SessionWorkspaceViewModel::projectName() const {
    if (!session_.projectID) return std::nullopt;
    for (const KORVELProject& project : model_.projects()) {
        if (project.id == *session_.projectID) return project.name;
    }
    return std::nullopt;
}

std::optional<KORVELInputCapacityEstimate> SessionWorkspaceViewModel::inputCapacityEstimate() const {
    const std::optional<CuratedModel> model = model_.selectedInstalledModel(session_.id);
    if (!model) {
        // Key and result are dropped together, so a model selected later starts with a new
        // estimate.
        estimateKey_.reset();
        estimate_.reset();
        return std::nullopt;
    }
    std::vector<KORVELAcceptedAttachment> attachments;
    // Resolving the files may first rebuild the transmission snapshot. The estimate thereby counts
    // the automatic files of earlier turns as well as the pending ones.
    for (const FileToSend& file : currentFilesToSend()) attachments.push_back(file.attachment);
    EstimateInputs inputs{sessionRevision_, draft(), windowState_.contextStrategy(session_.id), maxOutputTokens(), std::move(attachments), *model};
    // A missing estimate is a cached result too: after a failure the estimator is not run again
    // until one of the inputs changes.
    if (estimateKey_ && *estimateKey_ == inputs) return estimate_;
    ++estimateBuilds_;
    KORVELInputCapacityArguments arguments{.session = session_};
    // The values are copied and not moved, because `inputs` is kept as the cache key after the
    // estimate.
    arguments.directPrompt = inputs.draft;
    arguments.strategy = inputs.strategy;
    arguments.maxOutputTokens = inputs.maxOutputTokens;
    arguments.attachments = inputs.attachments;
    arguments.modelID = inputs.model.id;
    arguments.modelDisplayName = inputs.model.displayName;
    arguments.contextWindowTokens = inputs.model.contextWindowTokens;
    arguments.policy = KORVELContextBuildPolicy::provisionalV1();
    // An estimator that throws leads to no estimate; the exception does not reach the caller.
    try {
        estimate_ = KORVELInputCapacityEstimator::estimate(arguments);
    } catch (...) {
        estimate_.reset();
    }
    estimateKey_ = std::make_unique<EstimateInputs>(std::move(inputs));
    return estimate_;
}

std::vector<SessionWorkspaceViewModel::FileToSend> SessionWorkspaceViewModel::filesToSend() const { return currentFilesToSend(); }

// Returns a reference to the cached list, which a later call may clear and fill again. Do not hold
// it across another call that can rebuild the snapshot.
const std::vector<SessionWorkspaceViewModel::FileToSend>& SessionWorkspaceViewModel::currentFilesToSend() const {
    // Full context is named as the origin only if the window state has an entry for this Session
    // and that entry is full context. Without an entry the origin is recent turns, whatever
    // strategy the getter returns.
    const FileToSend::Origin automatic = windowState_.contextStrategiesBySession().contains(session_.id) &&
                                                 windowState_.contextStrategy(session_.id) == KORVELContextStrategy::fullContext
                                             ? FileToSend::Origin::fullContext
                                             : FileToSend::Origin::recentTurns;
    // The list follows from the snapshot (whose inputs hold the pending files and the Session's
    // revision) and the origin, so it is only derived again when one of them changed.
    const std::optional<KORVELRequestSnapshot>& snapshot = currentTransmissionSnapshot();
    // The build counter must be read after the snapshot was fetched, since that call may raise it.
    // Read earlier, it would let an old list pass as current.
    if (filesBuild_ == snapshotBuilds_ && filesOrigin_ == automatic) return files_;
    filesBuild_ = snapshotBuilds_;
    filesOrigin_ = automatic;
    files_.clear();
    // Without a snapshot nothing can be sent, so the list is empty even when files are pending.
    // That empty list is cached as well.
    if (!snapshot) return files_;
    const std::vector<KORVELAcceptedAttachment> pending = windowState_.pendingAttachments(session_.id);
    std::set<UUID> pendingIDs;
    std::map<UUID, const KORVELAcceptedAttachment*> byID;
    for (const KORVELAcceptedAttachment& stored : session_.attachments) byID.insert_or_assign(stored.id, &stored);
    // Pending files come second and replace a stored file with the same ID. The map holds pointers
    // into the local `pending` list, which therefore has to live until the loop below is done.
    for (const KORVELAcceptedAttachment& added : pending) {
        pendingIDs.insert(added.id);
        byID.insert_or_assign(added.id, &added);
    }
    // Keeps the order of the snapshot. If it refers to A, B and C, with A stored in the Session, B
    // pending and C in neither, the result is A with the automatic origin and B as manual; C is
    // skipped.
    for (const KORVELAttachmentReference& reference : snapshot->attachmentReferences) {
        const auto found = byID.find(reference.id);
        if (found == byID.end()) continue;
        files_.push_back(FileToSend{*found->second, pendingIDs.contains(reference.id) ? FileToSend::Origin::manual : automatic});
    }
    return files_;
}

std::vector<SessionWorkspaceViewModel::ProviderPickerOption> SessionWorkspaceViewModel::providerPickerOptions() const {
    std::vector<ProviderPickerOption> options;
    // In Private Mode the list is empty, even if enabled connections exist.
    if (model_.privateModePreferences().isEnabled()) return options;
    for (const ProviderConnection& connection : model_.providers().connections()) {
        if (!connection.enabled) continue;
        std::vector<ProviderModelChoice> models;
        std::copy_if(connection.models.begin(), connection.models.end(), std::back_inserter(models),
                     [](const ProviderModelChoice& choice) { return choice.enabled; });
        // Favourites come first, then IDs in ascending order, within one connection; the
        // connections keep their own order. With c as favourite, the models a, b and c are listed
        // as c, a, b.
        std::stable_sort(models.begin(), models.end(), [](const ProviderModelChoice& a, const ProviderModelChoice& b) {
            if (a.favourite != b.favourite) return a.favourite;
            return a.id < b.id;
        });
        for (const ProviderModelChoice& choice : models) {
            // The target carries the connection's version but the option key does not, so the key
            // of an option stays the same when only the version changes.
            options.push_back(ProviderPickerOption{"provider:" + connection.id.uuidString() + "|" + choice.id,
                                                   connection.name + " \u00B7 " + choice.id,
                                                   KORVELProviderTarget{connection.id, choice.id, connection.version}});
        }
    }
    return options;
}

// ---- Attachment admission ----

std::set<KORVELModelInputModality> SessionWorkspaceViewModel::attachmentInputModalities(const UUID& sessionID) const {
    // Reads the Session from the model by ID, not from the copy held here. A Session that is not
    // found has no target.
    std::optional<std::set<KORVELModelInputModality>> local;
    if (const std::optional<CuratedModel> model = model_.selectedInstalledModel(sessionID)) local = model->supportedInputModalities();
    std::optional<KORVELProviderTarget> target;
    if (const KORVELSession* found = model_.findSession(sessionID)) target = found->providerTarget;
    std::optional<ProviderConnection> connection;
    if (target) connection = model_.providers().connection(target->connectionID);
    // A target whose connection is gone is passed with a null connection, which lets the policy
    // tell this case from a Session without a target.
    return SessionAttachmentAdmissionPolicy::modalities(local, target, connection ? &*connection : nullptr);
}

std::string SessionWorkspaceViewModel::providerAttachmentAdmissionMessage(const UUID& sessionID) const {
    const KORVELSession* found = model_.findSession(sessionID);
    std::optional<ProviderConnection> connection;
    if (found && found->providerTarget) connection = model_.providers().connection(found->providerTarget->connectionID);
    // An unknown Session, a missing target and a lost connection all end here. Past this line
    // `found` and its target are set, since the connection can only have been looked up through
    // them.
    if (!connection) return "Choose an available Client connection before attaching images.";
    return connection->imageInputStatus(found->providerTarget->modelID) +
           " Review Image input for this model in Settings \u2192 Client \u2192 Models. Audio and video are unavailable in this Client profile.";
}

SessionWorkspaceViewModel::SnapshotInputs SessionWorkspaceViewModel::snapshotInputs() const {
    SnapshotInputs inputs;
    inputs.sessionRevision = sessionRevision_;
    inputs.draft = draft();
    inputs.strategy = windowState_.contextStrategy(session_.id);
    inputs.attachments = windowState_.pendingAttachments(session_.id);
    inputs.excluded = windowState_.excludedAutomaticAttachmentIDs(session_.id);
    inputs.maxOutputTokens = maxOutputTokens();
    // Holds the connection's current value and not just its ID, so an edit to its settings alters
    // the key and leads to a new snapshot.
    if (session_.providerTarget) inputs.connection = model_.providers().connection(session_.providerTarget->connectionID);
    if (!inputs.connection) inputs.model = model_.selectedInstalledModel(session_.id);
    return inputs;
}

std::optional<KORVELRequestSnapshot> SessionWorkspaceViewModel::attachmentTransmissionSnapshot() const {
    return currentTransmissionSnapshot();
}

const std::optional<KORVELRequestSnapshot>& SessionWorkspaceViewModel::currentTransmissionSnapshot() const {
    SnapshotInputs inputs = snapshotInputs();
    if (snapshotKey_ && *snapshotKey_ == inputs) return snapshot_;
    // Counted for a failed or empty build too, because `currentFilesToSend` uses the number to
    // notice that its list is out of date.
    ++snapshotBuilds_;
    // Cleared first, so that an unusable selection, such as a Local model without a revision,
    // leaves no snapshot from earlier inputs behind.
    snapshot_.reset();
    const bool client = inputs.connection.has_value();
    if (client || (inputs.model && inputs.model->revision)) {
        KORVELContextBuildArguments arguments{.session = session_};
        // The ID and the time are new for every build and are not part of the key. While the
        // inputs are equal, the cache therefore also keeps the same request ID.
        arguments.requestID = UUID::random();
        arguments.capturedAt = Date::now();
        arguments.directPrompt = inputs.draft;
        arguments.strategy = inputs.strategy;
        arguments.attachments = inputs.attachments;
        arguments.excludedAutomaticAttachmentIDs = std::unordered_set<UUID>(inputs.excluded.begin(), inputs.excluded.end());
        if (client) {
            // The target can be read without a test: a connection is in the inputs only when the
            // Session has a target.
            arguments.modelID = session_.providerTarget->modelID;
            arguments.modelRevision = "";
            // Zero means that no limit was resolved; `outputLimitLabel` shows it as "Provider
            // default" for a snapshot with a provider.
            arguments.maxOutputTokens = inputs.connection->resolvedOutputTokenLimit(inputs.maxOutputTokens).value_or(0);
            arguments.pdfProcessingMode = KORVELPDFProcessingMode::text;
            arguments.policy = KORVELContextBuildPolicy{250000, 6};
        } else {
            arguments.modelID = inputs.model->id;
            arguments.modelRevision = *inputs.model->revision;
            arguments.maxOutputTokens = inputs.maxOutputTokens;
            arguments.pdfProcessingMode = KORVELPDFProcessingMode::automatic;
            arguments.policy = KORVELContextBuildPolicy::provisionalV1();
        }
        // A build that throws is remembered as no snapshot and is not tried again until an input
        // changes.
        try {
            snapshot_ = KORVELContextBuilder::buildSnapshot(arguments);
        } catch (...) {
            snapshot_.reset();
        }
    }
    snapshotKey_ = std::make_unique<SnapshotInputs>(std::move(inputs));
    return snapshot_;
}

// Returns the first problem found, or nothing when the files can go out. For a Local model it
// looks at the files to send only; for a Client target it also looks at the pending files outside
// the snapshot.
std::optional<std::string> SessionWorkspaceViewModel::pendingAttachmentModelIssue() const {
    const std::vector<FileToSend>& files = currentFilesToSend();
    if (!session_.providerTarget) {
        if (files.empty()) return std::nullopt;
        const std::optional<CuratedModel> model = model_.selectedInstalledModel(session_.id);
        if (!model) return "Choose an installed model before sending attachments.";
        const std::set<KORVELModelInputModality> supported = model->supportedInputModalities();
        // A set names each kind once and in sorted order: two files of one unsupported kind and
        // one of another give two names.
        std::set<std::string> unsupported;
        for (const FileToSend& file : files) {
            const KORVELModelInputModality modality = inputModality(file.attachment.format);
            if (!supported.contains(modality)) unsupported.insert(std::string(rawValue(modality)));
        }
        if (!unsupported.empty()) {
            std::string list;
            for (const std::string& name : unsupported) list += (list.empty() ? "" : ", ") + name;
            return model->displayName + " does not support the pending " + list +
                   " input in KORVEL. Remove it or select a compatible installed model.";
        }
        // Runs after the check of the kinds, so a file the model cannot take is reported as such
        // before its reference is looked at.
        for (const FileToSend& file : files) {
            if (isMedia(file.attachment.format) && !hasValidManagedReference(file.attachment)) {
                return "One or more pending media attachments has an invalid managed reference. Remove and import the affected file again.";
            }
        }
        return std::nullopt;
    }
    // The files to send, then every pending one (a pending file the snapshot left out counts too).
    std::vector<const KORVELAcceptedAttachment*> all;
    // The pointers lead into the cached file list and the pending list, so neither may be rebuilt
    // before the loops below end. A pending file that is also in the snapshot appears twice, which
    // does not change the outcome.
    for (const FileToSend& file : files) all.push_back(&file.attachment);
    const std::vector<KORVELAcceptedAttachment>& pending = windowState_.pendingAttachments(session_.id);
    for (const KORVELAcceptedAttachment& added : pending) all.push_back(&added);
    const std::set<KORVELModelInputModality> allowed = attachmentInputModalities(session_.id);
    for (const KORVELAcceptedAttachment* file : all) {
        // With no allowed kinds the first file is refused; with no files at all the loop does not
        // run and no issue arises.
        if (allowed.empty() || !allowed.contains(inputModality(file->format))) return providerAttachmentAdmissionMessage(session_.id);
    }
    for (const KORVELAcceptedAttachment* file : all) {
        if (isMedia(file->format) && !hasValidManagedReference(*file)) {
            return "One or more pending image attachments has an invalid managed reference. Remove and import the affected file again.";
        }
    }
    return std::nullopt;
}

std::optional<SessionWorkspaceViewModel::TurnOutcomeStatus> SessionWorkspaceViewModel::turnOutcomeStatus(const KORVELTurn& turn) const {
    switch (turn.state) {
        case KORVELTurnState::cancelled: return TurnOutcomeStatus{"Stopped", TurnOutcomeStatus::Tone::secondary};
        case KORVELTurnState::failed:
            return TurnOutcomeStatus{turn.errorMessage.value_or("Generation failed."), TurnOutcomeStatus::Tone::failure};
        case KORVELTurnState::completed:
        case KORVELTurnState::streaming: return std::nullopt;
    }
    return std::nullopt;
}

// ---- Turn outcome displays ----

std::optional<SessionWorkspaceViewModel::RetryButton> SessionWorkspaceViewModel::retryButton(const KORVELTurn& turn) const {
    // Tests role and state first, so the model is asked about a retry only for assistant turns
    // that were stopped or failed.
    if (turn.role != KORVELTurnRole::assistant) return std::nullopt;
    if (turn.state != KORVELTurnState::cancelled && turn.state != KORVELTurnState::failed) return std::nullopt;
    return retryButton(turn, model_.canRetry(turn, session_));
}

// Repeats the tests because it can be called without the overload above. A retry that is not
// possible now still gives a button, disabled, whose text says what to do first.
std::optional<SessionWorkspaceViewModel::RetryButton> SessionWorkspaceViewModel::retryButton(const KORVELTurn& turn, bool enabled) {
    if (turn.role != KORVELTurnRole::assistant) return std::nullopt;
    if (turn.state != KORVELTurnState::cancelled && turn.state != KORVELTurnState::failed) return std::nullopt;
    return RetryButton{enabled,
                       enabled ? "Retry with the same prompt, model revision, and output cap"
                               : "Prepare the same Local model revision before retrying",
                       "retry-" + turn.id.uuidString(), turn.requestID};
}

void SessionWorkspaceViewModel::retry(const RetryButton& button) { model_.retryGeneration(button.requestID, session_.id); }

void SessionWorkspaceViewModel::verifyAttachments(const std::vector<KORVELAttachmentReference>& references) {
    // Marked and announced before the work starts, so a listener can show the files as being
    // verified during the first wait.
    for (const KORVELAttachmentReference& reference : references) state.verifyingAttachmentIDs.insert(reference.id);
    changes_.notifyChanged();
    // The lambda captures nothing and takes its values as parameters, which the coroutine keeps
    // for its whole run. Captures would be lost with the lambda object, which ends when this
    // method returns.
    auto pass = [](SessionWorkspaceViewModel* self, std::weak_ptr<bool> alive, std::vector<KORVELAttachmentReference> references,
                   UUID sessionID, AttachmentImportService* service) -> Task<void> {
        for (const KORVELAttachmentReference& reference : references) {
            KORVELManagedAttachmentVerification result = co_await service->verifyManagedCopy(reference, sessionID, std::nullopt);
            // This object may have been destroyed during the wait, so the flag is tested before
            // `self` is used. A missing flag and a cleared one both end the pass.
            const std::shared_ptr<bool> living = alive.lock();
            if (!living || !*living) co_return;
            // Results arrive one by one with a notification for each, so finished files do not
            // wait for the rest.
            self->state.attachmentVerifications.insert_or_assign(reference.id, std::move(result));
            self->state.verifyingAttachmentIDs.erase(reference.id);
            self->changes_.notifyChanged();
        }
    };
    // The Session ID is copied at the start, so a later `setSession` does not redirect the
    // references still to be verified.
    detach(model_.mainExecutor(), pass(this, alive_, references, session_.id, &model_.attachmentImportService()));
}

// A limit of 2048 gives "2048 tokens". Zero is not shown as a number: it gives the caller's label
// for a Local snapshot and a fixed text for one with a provider.
std::string SessionWorkspaceViewModel::outputLimitLabel(std::int64_t limit, const KORVELRequestSnapshot& snapshot,
                                                        const std::string& localZeroLabel) {
    if (limit != 0) return std::to_string(limit) + " tokens";
    if (!snapshot.provider) return localZeroLabel;
    return "Provider default";
}

std::string displayName(KORVELAttachmentFormat format) {
    using F = KORVELAttachmentFormat;
    switch (format) {
        case F::plainText: return "Plain text";
        case F::sourceCode: return "Source code";
        case F::markdown: return "Markdown";
        case F::json: return "JSON";
        case F::yaml: return "YAML";
        case F::xml: return "XML";
        case F::csv: return "CSV";
        case F::searchablePDF: return "Searchable PDF";
        case F::scannedPDF: return "PDF with visual pages";
        case F::image: return "Image";
        case F::audio: return "Audio";
        case F::video: return "Video";
    }
    // Serves a value outside the cases above, each of which returns.
    return "Plain text";
}

// Uses three decimals and the default locale's separators: 1.5 becomes "1.500 seconds" in English
// and "1,500 seconds" in German. The word itself is not translated.
std::string secondsLabel(double seconds) {
    const QLocale locale;
    return (locale.toString(seconds, 'f', 3) + QStringLiteral(" seconds")).toStdString();
}

// Gives one row per projected event, in the projection's order, with the time put before the
// detail.
std::vector<LifecycleRowText> generationLifecycleRowTexts(const KORVELTurn& turn) {
    std::vector<LifecycleRowText> rows;
    for (const TurnLifecycleEvent& event : TurnLifecycleProjection::events(turn)) {
        rows.push_back(LifecycleRowText{event.label, event.occurredAt.iso8601() + " \u00B7 " + event.detail});
    }
    return rows;
}

}  // namespace korvel
