/*
 * Keeps an announcement feed and its reading history in step with storage, and publishes both
 * together with status values. A startup or manual check loads the stored state, fetches and
 * verifies a feed on the background executor, then queues a change that is saved before the new
 * history and manifest are published. Coroutines hold a weak handle to `lifetime_` and test it
 * after waiting, because the coordinator may be gone by then. `generation_` marks work begun
 * before a factory reset as stale, and `mediaEpoch_` does the same for media requests begun before
 * a clear, stop or reset.
 */
#include "Announcements/KORVELAnnouncementCoordinator.h"

#include <string_view>
#include <utility>

#include "Foundation/ApplicationExecutors.h"
#include "KORVELAnnouncements/AnnouncementCanonicaliser.h"
#include "KORVELAnnouncements/AnnouncementDigest.h"
#include "KORVELAnnouncements/AnnouncementEligibility.h"
#include "KORVELAnnouncements/AnnouncementManifestDecoder.h"
#include "KORVELAnnouncements/AnnouncementTransport.h"
#include "KORVELAnnouncements/URLSessionMediaFetcher.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELPlatform/Async/CancellationHandler.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel {

namespace Rules = KORVELAnnouncementCoordinatorRules;

namespace {

// Prefix and suffix must both match. The constructor then turns network checks off, unless the
// configuration brings its own transport.
bool isTestHost(std::string_view identifier) {
    return identifier.starts_with(KORVELAnnouncementCoordinator::testHostPrefix) && identifier.ends_with(KORVELAnnouncementCoordinator::testHostSuffix);
}

// The endpoint the build leaves when it configured no feed service.
bool isUnconfigured(const AnnouncementFeedEndpoint& endpoint) {
    // Both halves matter: an endpoint that differs from the active one still counts as configured,
    // even in a build without a feed service.
    return !AnnouncementFeedEndpoint::isConfigured() && endpoint == AnnouncementFeedEndpoint::active();
}

// A supplied transport is returned as it is, so the endpoint, timeout, byte limit and certificate
// file of the configuration are not applied to it here.
std::shared_ptr<AnnouncementFeedFetching> transportOf(const KORVELAnnouncementCoordinator::Configuration& configuration) {
    if (configuration.transport) return configuration.transport;
    AnnouncementTransport::Options options;
    options.caFile = configuration.certificateAuthorityFile;
    return std::make_shared<AnnouncementTransport>(configuration.endpoint, std::chrono::duration<double>(configuration.feedTimeoutSeconds),
                                                   configuration.feedMaximumBytes, options);
}

// As with the transport, a supplied fetcher is used unchanged, and the timeout and certificate
// file matter only for the one built here.
std::shared_ptr<AnnouncementMediaFetching> mediaFetcherOf(const KORVELAnnouncementCoordinator::Configuration& configuration) {
    if (configuration.mediaFetcher) return configuration.mediaFetcher;
    URLSessionMediaFetcher::Options options;
    options.caFile = configuration.certificateAuthorityFile;
    return std::make_shared<URLSessionMediaFetcher>(std::chrono::duration<double>(configuration.mediaFetcherTimeoutSeconds), options);
}

}  // namespace

// What `fetchAndVerify` hands back to the main executor. `manifest` is set and `digest` filled
// only for `Kind::feed`; `checkOnce` dereferences the manifest on the strength of `kind` alone, so
// a new way of building this value must keep to that.
struct KORVELAnnouncementCoordinator::VerifiedFetch {
    enum class Kind { notModified, feed };
    Kind kind = Kind::notModified;
    std::optional<AnnouncementManifest> manifest;
    std::string digest;
    std::optional<std::string> etag;
};

// The initialisers read `configuration_`, because the parameter has already been moved from.
// Members are initialised in the order of their declaration, so `configuration_` has to be
// declared ahead of the members that read it, and `backgroundExecutor_` ahead of `storage_`.
KORVELAnnouncementCoordinator::KORVELAnnouncementCoordinator(Executor& mainExecutor, Configuration configuration)
    : registrar(mainExecutor),
      mainExecutor_(mainExecutor),
      configuration_(std::move(configuration)),
      backgroundExecutor_(configuration_.backgroundExecutor ? *configuration_.backgroundExecutor : applicationUtilityExecutor()),
      continuousClock_(configuration_.continuousClock ? *configuration_.continuousClock : ContinuousClock::of(mainExecutor)),
      transport_(transportOf(configuration_)),
      storage_(std::make_shared<AnnouncementStateStorage>(backgroundExecutor_, configuration_.storageDirectory.value_or(defaultStorageDirectory()),
                                                          configuration_.verifier, configuration_.endpoint, mediaFetcherOf(configuration_),
                                                          configuration_.storageOptions)),
      lifetime_(std::make_shared<KORVELAnnouncementCoordinator*>(this)) {
    if (!configuration_.environment.now) configuration_.environment.now = [] { return Date::now(); };
    // A supplied transport skips both tests, so a test host that brings its own can still run
    // checks. When checks are unavailable the stored preference is not read either.
    if (!configuration_.transport && (isTestHost(configuration_.bundleIdentifier) || isUnconfigured(configuration_.endpoint))) {
        networkChecksAvailable_ = false;
        automaticChecksEnabled.set(false);
    } else if (configuration_.defaults) {
        // Only a stored Boolean counts; a missing or other value leaves automatic checks on.
        if (const std::optional<bool> stored = configuration_.defaults->boolean(automaticChecksKey)) automaticChecksEnabled.set(*stored);
    }
    // Attached last, so that the assignments above neither write the preference back nor schedule
    // a startup check while the object is still being built.
    automaticChecksEnabled.setAfterWrite([this] { automaticChecksAssigned(); });
}

// The lifetime goes first: a coroutine that resumes because of the stop requests below then finds
// its weak handle expired and leaves the members alone. A save under way is not stopped;
// `runMutation` holds its own reference to the storage.
KORVELAnnouncementCoordinator::~KORVELAnnouncementCoordinator() {
    lifetime_.reset();
    if (startupTask_) startupTask_->request_stop();
    if (fetchTask_) fetchTask_->request_stop();
    cancelLoad();
    cancelMediaTasks();
}

std::filesystem::path KORVELAnnouncementCoordinator::defaultStorageDirectory() { return KORVELStoragePaths::announcementsRoot(); }

// A missing callback counts as no consent. The answer is asked for anew on each call, so consent
// that is withdrawn takes effect at the next test.
bool KORVELAnnouncementCoordinator::consentRecorded() const {
    return configuration_.environment.consentRecorded && configuration_.environment.consentRecorded();
}

// Runs after a write to `automaticChecksEnabled`. The preference is stored first; switching on
// then schedules a startup check only if no network check has begun in this launch, and switching
// off stops the scheduled one.
void KORVELAnnouncementCoordinator::automaticChecksAssigned() {
    const bool enabled = automaticChecksEnabled();
    if (configuration_.defaults) configuration_.defaults->setBoolean(automaticChecksKey, enabled);
    if (enabled) {
        if (!isUnavailable() && !networkCheckPerformedThisLaunch_) scheduleStartupCheck();
    } else if (startupTask_) {
        startupTask_->request_stop();
        startupTask_.reset();
    }
}

// MARK: Derived values

std::vector<AnnouncementItem> KORVELAnnouncementCoordinator::eligibleItems() const {
    const std::optional<AnnouncementManifest>& current = manifest();
    if (!current) return {};
    // Worked out against the current time on each call, so the result can change without a new
    // feed.
    return AnnouncementEligibility::eligible(current->items, configuration_.audience, now());
}

// Passes the whole manifest instead of `eligibleItems()`, so the rule also gets to see items that
// are not eligible at the moment.
std::vector<AnnouncementHistoryRow> KORVELAnnouncementCoordinator::historyRows() const {
    return Rules::historyRows(manifest(), history(), configuration_.audience, now());
}

std::int64_t KORVELAnnouncementCoordinator::unreadCount() const { return Rules::unreadCount(eligibleItems(), history()); }

// The last two arguments cover this launch only: `markShown` fills the presented set,
// `offerPendingItems` the offered one, and a factory reset empties both.
std::vector<AnnouncementItem> KORVELAnnouncementCoordinator::pendingItems() const {
    return Rules::pendingItems(eligibleItems(), history(), presentedThisLaunch(), offeredThisLaunch_);
}

std::string KORVELAnnouncementCoordinator::lastCheckDescription() const { return Rules::lastCheckDescription(history()); }

std::string KORVELAnnouncementCoordinator::statusMessage() const {
    Rules::StatusInputs inputs;
    inputs.historyLoadFailed = historyLoadFailed();
    inputs.isChecking = isChecking();
    inputs.operationMessage = operationMessage_();
    inputs.networkChecksAvailable = networkChecksAvailable_;
    inputs.lastOutcome = lastOutcome();
    // Borrowed, not copied: the pointer is good only because `inputs` is used up within this call.
    inputs.history = &history();
    return Rules::statusMessage(inputs);
}

// MARK: Loading

Task<bool> KORVELAnnouncementCoordinator::ensureLoaded() {
    // Callers that arrive during a load share one task, and each waits on its own copy. The first
    // to resume publishes the result and sets `loaded_`; the others then just report whether it
    // worked.
    if (isUnavailable()) co_return false;
    // A failed load also sets `loaded_`, so it is reported again here and not retried. A factory
    // reset clears the failure.
    if (loaded_) co_return !historyLoadFailed();
    const Weak weak = lifetime_;
    const std::int64_t generation = generation_;
    if (!loadTask_) {
        // The storage lives as long as the load does, whatever becomes of the coordinator.
        auto load = [](std::shared_ptr<AnnouncementStateStorage> storage) -> Task<AnnouncementLoadedState> {
            Task<AnnouncementLoadedState> loading = storage->load();
            co_return co_await std::move(loading);
        };
        // The stop source is made anew with the task, so a stop request sent to an earlier load
        // cannot end this one.
        loadStop_.emplace();
        loadTask_.emplace(mainExecutor_, load(storage_), loadStop_->get_token());
    }
    // The copy keeps the task alive during the wait, since another waiter may resume first and
    // reset `loadTask_`.
    const SharedTask<AnnouncementLoadedState> task = *loadTask_;
    std::optional<AnnouncementLoadedState> loadedState;
    try {
        loadedState = co_await task;
    } catch (...) {
    }
    // Expiry has to be tested first, because the other tests read members. A load overtaken by a
    // factory reset leaves here, so its cancellation is not recorded as a damaged cache.
    if (weak.expired() || isUnavailable() || generation_ != generation) co_return false;
    if (!loadedState) {
        loaded_ = true;
        historyLoadFailed.set(true);
        loadTask_.reset();
        loadStop_.reset();
        persistenceMessage.set(AnnouncementClientError::invalidCache().description());
        co_return false;
    }
    // Only the first waiter copies the result. A later one would put the loaded state back over
    // changes saved in between.
    if (!loaded_) {
        state_ = loadedState->state;
        history.set(loadedState->state.history);
        manifest.set(std::move(loadedState->manifest));
        loaded_ = true;
        loadTask_.reset();
        loadStop_.reset();
    }
    co_return !historyLoadFailed();
}

// An earlier startup check is asked to stop before the new one gets its own stop source, so at
// most one goes on to its network check. Switching automatic checks off and on again therefore
// starts the delay afresh.
void KORVELAnnouncementCoordinator::scheduleStartupCheck() {
    if (isUnavailable()) return;
    if (startupTask_) startupTask_->request_stop();
    startupTask_.emplace();
    detach(mainExecutor_, startupCheck(lifetime_), startupTask_->get_token());
}

Task<void> KORVELAnnouncementCoordinator::startupCheck(Weak weak) {
    const std::stop_token token = co_await currentStopToken();
    // The lifetime holds a plain pointer and does not own the coordinator, so keeping it locked
    // would not keep the object alive. The pointer is therefore asked for again at each use and
    // not stored across a wait.
    const auto self = [&]() -> KORVELAnnouncementCoordinator* {
        const Lifetime alive = weak.lock();
        return alive ? *alive : nullptr;
    };
    if (self() == nullptr) co_return;
    Task<bool> loading = self()->ensureLoaded();
    if (!co_await std::move(loading)) co_return;
    if (self() == nullptr || token.stop_requested()) co_return;
    // Items known from storage are offered at once, without waiting for the delay or the network.
    self()->offerPendingItems();
    // Offering calls out through `presentPending`, and that code may change the setting or the
    // coordinator's life, so both are read again.
    if (self() == nullptr || !self()->automaticChecksEnabled() || self()->networkCheckPerformedThisLaunch_) co_return;
    // Copied out so that the wait itself needs nothing from the coordinator.
    const ContinuousClock clock = self()->continuousClock_;
    Task<void> wait = sleepUntil(clock, clock.now() + startupCheckDelay);
    co_await std::move(wait);
    if (self() == nullptr || token.stop_requested()) co_return;
    Task<CheckOutcome> checking = self()->performStartupCheck();
    (void)co_await std::move(checking);
    if (self() == nullptr || token.stop_requested()) co_return;
    // The second offer brings in what the check has added. Items offered above are in
    // `offeredThisLaunch_`, which `pendingItems` takes into account.
    self()->offerPendingItems();
}

// Tests consent and the setting again, as either may have changed during the delay. Each refusal
// is recorded, so `lastOutcome` tells why no check ran. The manual interval is neither tested nor
// started here.
Task<KORVELAnnouncementCoordinator::CheckOutcome> KORVELAnnouncementCoordinator::performStartupCheck() {
    if (!consentRecorded()) co_return record(CheckOutcome::skipped(std::string(Rules::consentMissing)));
    if (!automaticChecksEnabled()) co_return record(CheckOutcome::skipped(std::string(Rules::automaticChecksDisabled)));
    if (networkCheckPerformedThisLaunch_) co_return record(CheckOutcome::skipped(std::string(Rules::checkedEarlier)));
    Task<CheckOutcome> checking = check();
    co_return co_await std::move(checking);
}

// Needs consent but, unlike the startup check, not the automatic setting, and it may run again
// after an earlier check in the same launch.
Task<KORVELAnnouncementCoordinator::CheckOutcome> KORVELAnnouncementCoordinator::checkNow() {
    if (!consentRecorded()) co_return record(CheckOutcome::skipped(std::string(Rules::consentMissing)));
    if (isChecking()) co_return record(CheckOutcome::skipped(std::string(Rules::alreadyRunning)));
    // If the interval were 60 seconds, a check at 100 would refuse one at 159, a difference of 59,
    // and let one at 160 through. A refused attempt leaves `lastManualCheckAt_` as it was, so
    // repeated attempts do not extend the wait.
    const Date at = now();
    // A clock set back gives a negative difference, which counts as too soon.
    if (lastManualCheckAt_ && at.timeIntervalSinceReferenceDate - lastManualCheckAt_->timeIntervalSinceReferenceDate < manualCheckIntervalSeconds) {
        co_return record(CheckOutcome::skipped(std::string(Rules::pleaseWait)));
    }
    // Set before the check runs, so a check that fails starts the interval too.
    lastManualCheckAt_ = at;
    Task<CheckOutcome> checking = check();
    co_return co_await std::move(checking);
}

// Publishes the outcome and returns it, so that a caller can finish with one expression. Cancelled
// checks return without passing through here, which leaves the previous outcome in view.
KORVELAnnouncementCoordinator::CheckOutcome KORVELAnnouncementCoordinator::record(CheckOutcome outcome) {
    lastOutcome.set(outcome);
    return outcome;
}

// MARK: Checks

Task<KORVELAnnouncementCoordinator::CheckOutcome> KORVELAnnouncementCoordinator::check() {
    if (!networkChecksAvailable_) co_return record(CheckOutcome::skipped(std::string(Rules::notConfigured)));
    const Weak weak = lifetime_;
    Task<bool> loading = ensureLoaded();
    const bool usable = co_await std::move(loading);
    if (weak.expired()) co_return CheckOutcome::skipped(std::string(Rules::cancelledReason));
    if (!usable) co_return record(CheckOutcome::failed(std::string(Rules::loadFailedMessage)));
    // Tested after the load, because two callers may have waited for it together: the first goes
    // on to set `isChecking`, and the second is turned away here.
    if (isUnavailable() || isChecking()) co_return record(CheckOutcome::skipped(std::string(Rules::alreadyRunning)));
    // Consent may have been withdrawn while the load was running.
    if (!consentRecorded()) co_return record(CheckOutcome::skipped(std::string(Rules::consentMissing)));
    const std::stop_token caller = co_await currentStopToken();
    if (caller.stop_requested()) co_return CheckOutcome::skipped(std::string(Rules::cancelledReason));

    // Set before the fetch, so a failed attempt also counts and toggling the automatic setting
    // does not start another startup check in this launch.
    networkCheckPerformedThisLaunch_ = true;
    isChecking.set(true);
    operationMessage_.set(std::nullopt);
    // Remembered so that the cleanup below can tell whether `isChecking` and `fetchTask_` still
    // belong to this check.
    const std::int64_t generation = generation_;
    Task<CheckOutcome> checking = checkOnce(weak, caller);
    CheckOutcome outcome = co_await std::move(checking);
    // A factory reset that raised the generation meanwhile owns these fields.
    if (!weak.expired() && generation_ == generation) {
        isChecking.set(false);
        fetchTask_.reset();
    }
    co_return outcome;
}

// Fetches away from the main executor, then queues the result as a change and waits for it.
// Success is recorded only once the change has been saved, so a reported update is also on disk.
// `caller` is the stop token of whoever asked for the check and tells a cancelled check from a
// failed one.
Task<KORVELAnnouncementCoordinator::CheckOutcome> KORVELAnnouncementCoordinator::checkOnce(Weak weak, std::stop_token caller) {
    const std::int64_t generation = generation_;
    const Date checkedAt = now();
    // Without a verified feed in memory the full feed is always asked for.
    const std::optional<std::string> etag = manifest() ? history().lastETag : std::nullopt;
    const CheckOutcome cancelled = CheckOutcome::skipped(std::string(Rules::cancelledReason));
    std::exception_ptr error;
    std::optional<VerifiedFetch> fetched;
    try {
        std::stop_source fetchStop;
        // Copies of a stop source share one state, so a stop, a factory reset, the destructor and
        // the handler below all reach the same fetch.
        fetchTask_ = fetchStop;
        // The arguments are copied into the task, so the background work does not read the
        // coordinator's members.
        Task<VerifiedFetch> fetch = fetchAndVerify(transport_, etag, configuration_.verifier).on(backgroundExecutor_).withStopToken(fetchStop.get_token());
        std::function<void()> cancelFetch = [fetchStop]() mutable { fetchStop.request_stop(); };
        Task<VerifiedFetch> guarded = withCancellationHandler(std::move(fetch), std::move(cancelFetch));
        fetched = co_await std::move(guarded);
    } catch (...) {
        error = std::current_exception();
    }
    // Must come before `failure`, which reads members.
    if (weak.expired()) co_return cancelled;
    if (error) co_return failure(error, generation, caller);
    // A fetch can succeed and still be out of date: the caller may have given up or a reset may
    // have begun, and its result must then not be queued.
    if (caller.stop_requested() || isUnavailable() || generation_ != generation) co_return cancelled;

    std::optional<SharedTask<MutationResult>> mutation;
    CheckOutcome success = CheckOutcome::notModified();
    if (fetched->kind == VerifiedFetch::Kind::notModified) {
        // No tag is sent when there is no manifest, so this answer would refer to a feed that the
        // coordinator does not have.
        if (!manifest()) co_return failure(std::make_exception_ptr(AnnouncementClientError::invalidResponse()), generation, caller);
        mutation = enqueueMutation(std::nullopt, [checkedAt, tag = fetched->etag](AnnouncementPersistentState& candidate) {
            candidate.history.lastCheckAt = checkedAt;
            candidate.history.lastSuccessfulCheckAt = checkedAt;
            // An answer without a tag keeps the old one, since the feed is the same. For a new
            // feed the tag is replaced even by none, because the old tag belongs to the old feed.
            if (tag) candidate.history.lastETag = tag;
        });
    } else {
        const AnnouncementManifest& fetchedManifest = *fetched->manifest;
        // Counted against the history before the change updates it. With three items in the feed,
        // one of them already on record, the result is 2.
        std::int64_t newItems = 0;
        for (const AnnouncementItem& item : fetchedManifest.items) {
            if (history().record(item.identity) == nullptr) ++newItems;
        }
        success = CheckOutcome::updated(fetchedManifest.feedRevision, newItems);
        // The change owns copies of all it needs, since it may wait behind earlier changes before
        // it runs.
        mutation = enqueueMutation(fetchedManifest, [checkedAt, manifest = fetchedManifest, digest = fetched->digest,
                                                     tag = fetched->etag](AnnouncementPersistentState& candidate) {
            // Runs first and against the state at the change's turn, not the state when the fetch
            // began. If it throws, `runMutation` drops the candidate and nothing is saved.
            Rules::guardFeed(candidate, manifest, digest);
            candidate.history.reconcile(manifest, checkedAt);
            std::unordered_set<std::string> keeping;
            for (const AnnouncementItem& item : manifest.items) keeping.insert(item.id());
            pruneHistory(candidate.history, keeping);
            candidate.history.lastCheckAt = checkedAt;
            candidate.history.lastSuccessfulCheckAt = checkedAt;
            candidate.history.lastETag = tag;
            // The raw feed, its revision and its digest describe one and the same feed and must
            // change together; the candidate that carries them is what `guardFeed` gets for the
            // next feed.
            candidate.signedFeed = manifest.rawData;
            candidate.highestRevision = manifest.feedRevision;
            candidate.canonicalDigest = digest;
        });
    }
    // The result is an optional error: empty means that the change was saved and published.
    const MutationResult result = co_await *mutation;
    if (weak.expired()) co_return cancelled;
    if (result) co_return failure(std::make_exception_ptr(*result), generation, caller);
    co_return record(success);
}

// Rethrows the error to sort it by type. Cancellation gives an unrecorded outcome, and so does any
// error that arrives after a reset or after the caller gave up. It reads members, so callers must
// first make sure that the coordinator still exists.
KORVELAnnouncementCoordinator::CheckOutcome KORVELAnnouncementCoordinator::failure(std::exception_ptr error, std::int64_t generation,
                                                                                   const std::stop_token& caller) {
    const CheckOutcome cancelled = CheckOutcome::skipped(std::string(Rules::cancelledReason));
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return cancelled;
    } catch (const AnnouncementClientError& clientError) {
        if (isUnavailable() || generation_ != generation || caller.stop_requested()) return cancelled;
        using Kind = AnnouncementClientError::Kind;
        // These two kinds show their own description; the remaining errors share one general
        // message.
        if (clientError.kind() == Kind::rollback || clientError.kind() == Kind::equivocation) {
            return record(CheckOutcome::failed(clientError.description()));
        }
        return record(CheckOutcome::failed(std::string(Rules::updateFailedMessage)));
    } catch (...) {
        if (isUnavailable() || generation_ != generation || caller.stop_requested()) return cancelled;
        return record(CheckOutcome::failed(std::string(Rules::updateFailedMessage)));
    }
}

// Reads no members, because it runs on the background executor. Decoding, verification and digest
// happen in this order, and an exception from any of them reaches `checkOnce`, which turns it into
// an outcome.
Task<KORVELAnnouncementCoordinator::VerifiedFetch> KORVELAnnouncementCoordinator::fetchAndVerify(std::shared_ptr<AnnouncementFeedFetching> transport,
                                                                                                 std::optional<std::string> etag,
                                                                                                 AnnouncementVerifier verifier) {
    Task<AnnouncementFetchResult> fetching = transport->fetchFeed(std::move(etag));
    AnnouncementFetchResult result = co_await std::move(fetching);
    const std::stop_token token = co_await currentStopToken();
    // A fetch that was cancelled while data was arriving ends here, before any decoding.
    checkCancellation(token);
    if (result.kind == AnnouncementFetchResult::Kind::notModified) co_return VerifiedFetch{VerifiedFetch::Kind::notModified, std::nullopt, {}, result.etag};
    AnnouncementManifest decoded = AnnouncementManifestDecoder::decode(result.data);
    verifier.verify(decoded);
    // Taken over the canonical form of the received data, not over the bytes as they came.
    std::string digest = AnnouncementDigest::digest(AnnouncementCanonicaliser::canonicalBytes(result.data));
    co_return VerifiedFetch{VerifiedFetch::Kind::feed, std::move(decoded), std::move(digest), std::move(result.etag)};
}

// MARK: Mutations

SharedTask<KORVELAnnouncementCoordinator::MutationResult> KORVELAnnouncementCoordinator::enqueueMutation(std::optional<AnnouncementManifest> replacingManifest,
                                                                                                         Change change) {
    // Each change receives the current tail and waits for it, so changes A, B and C run strictly
    // one after another. The generation is read now and not when the change runs, so one queued
    // before a factory reset is recognised and dropped.
    SharedTask<MutationResult> task(mainExecutor_, runMutation(lifetime_, mutationTail_, generation_, std::move(replacingManifest), std::move(change)));
    // Started at once, because callers such as `markShown` discard the returned task and nobody
    // else would set it going.
    task.start();
    // The change task never fails, so it serves as the chain's last link itself.
    mutationTail_ = task;
    return task;
}

// Applies one change to a copy of the state, saves the copy and publishes it only afterwards, so
// `state_` and `history` do not run ahead of the disk. Errors are returned and not thrown, which
// lets the next change wait on this one without handling exceptions.
Task<KORVELAnnouncementCoordinator::MutationResult> KORVELAnnouncementCoordinator::runMutation(Weak weak,
                                                                                               std::optional<SharedTask<MutationResult>> previous,
                                                                                               std::int64_t generation,
                                                                                               std::optional<AnnouncementManifest> replacingManifest,
                                                                                               Change change) {
    // The predecessor's result is ignored on purpose: a change that failed must not block those
    // behind it.
    if (previous) (void)co_await *previous;
    Lifetime alive = weak.lock();
    if (!alive) co_return AnnouncementClientError::cancelled();
    KORVELAnnouncementCoordinator* self = *alive;
    // Only the plain pointer crosses the save, and the lock further down must succeed before it is
    // used again.
    alive.reset();
    if (!self->loaded_ || self->historyLoadFailed() || self->generation_ != generation) co_return AnnouncementClientError::cancelled();
    // Copied after the wait, so it contains the changes made by the predecessors. If the change
    // throws halfway, `state_` is untouched.
    AnnouncementPersistentState candidate = self->state_;
    try {
        change(candidate);
    } catch (const AnnouncementClientError& error) {
        co_return error;
    } catch (...) {
        co_return AnnouncementClientError::invalidResponse();
    }
    // Rises by one with each save, and a change that threw uses up no number.
    const std::int64_t sequence = ++self->saveSequence_;
    // The local reference keeps the storage alive until the save ends, even if the coordinator is
    // destroyed meanwhile.
    const std::shared_ptr<AnnouncementStateStorage> storage = self->storage_;
    bool saved = true;
    try {
        Task<void> saving = storage->save(candidate, sequence);
        co_await std::move(saving);
    } catch (...) {
        saved = false;
    }
    alive = weak.lock();
    if (!alive) co_return AnnouncementClientError::cancelled();
    const bool current = self->generation_ == generation;
    if (!saved) {
        // After a factory reset the message would concern state that no longer matters, so only a
        // current failure is shown.
        if (current) self->persistenceMessage.set(AnnouncementClientError::persistence().description());
        co_return AnnouncementClientError::persistence();
    }
    // Saved, but overtaken by a reset: nothing is published. The reset waits for queued changes
    // before it erases, so what was just written is erased too.
    if (!current) co_return AnnouncementClientError::cancelled();
    // Has to precede the next line, which moves the candidate away.
    self->history.set(candidate.history);
    self->state_ = std::move(candidate);
    if (replacingManifest) self->manifest.set(std::move(replacingManifest));
    // A later successful save takes back the message of an earlier failure.
    self->persistenceMessage.set(std::nullopt);
    co_return std::nullopt;
}

void KORVELAnnouncementCoordinator::pruneHistory(AnnouncementHistory& history, const std::unordered_set<std::string>& keeping) {
    history.prune(keeping, AnnouncementHistory::prunedRecordLimit);
}

void KORVELAnnouncementCoordinator::markShown(const AnnouncementIdentity& identity) {
    if (!loaded_ || isUnavailable()) return;
    // Takes effect at once and not after the save, so `pendingItems` knows of the item even while
    // the change is queued or if it fails.
    presentedThisLaunch.modify([&](std::set<std::string>& keys) { keys.insert(identity.storageKey()); });
    (void)enqueueMutation(std::nullopt, [identity, at = now()](AnnouncementPersistentState& candidate) { candidate.history.markShown(identity, at); });
}

// The time is that of the call, not of the moment when the queue reaches the change. The published
// history follows only after the save, so a failed save leaves the old value in view.
void KORVELAnnouncementCoordinator::setRead(const AnnouncementIdentity& identity, bool read) {
    if (!loaded_ || isUnavailable()) return;
    (void)enqueueMutation(std::nullopt,
                          [identity, read, at = now()](AnnouncementPersistentState& candidate) { candidate.history.setRead(identity, read, at); });
}

void KORVELAnnouncementCoordinator::setSuppressed(const AnnouncementIdentity& identity, bool suppressed) {
    if (!loaded_ || isUnavailable()) return;
    (void)enqueueMutation(std::nullopt, [identity, suppressed, at = now()](AnnouncementPersistentState& candidate) {
        candidate.history.setSuppressed(identity, suppressed, at);
    });
}

// Returns without an outcome or message when any condition fails; the items stay pending, and a
// later call can still offer them.
void KORVELAnnouncementCoordinator::offerPendingItems() {
    if (isUnavailable() || !loaded_ || historyLoadFailed() || !networkChecksAvailable_) return;
    if (!consentRecorded() || !automaticChecksEnabled()) return;
    const auto& higherPriorityFlowActive = configuration_.environment.higherPriorityFlowActive;
    // A missing callback is treated like an active flow: without an answer nothing is presented.
    if (!higherPriorityFlowActive || higherPriorityFlowActive() || !presentPending) return;
    const std::vector<AnnouncementItem> items = pendingItems();
    if (items.empty()) return;
    // Noted before calling out, so that a handler which leads back here does not get the same
    // items twice.
    for (const AnnouncementItem& item : items) offeredThisLaunch_.insert(item.id());
    presentPending(items);
}

// MARK: Media

bool KORVELAnnouncementCoordinator::belongsToFeed(const AnnouncementMedia& media) const {
    // Lets `mediaURL` serve only media named by the manifest in memory. Once a new feed replaces
    // it, media found only in the old one is refused to new requests.
    const std::optional<AnnouncementManifest>& current = manifest();
    if (!current) return false;
    for (const AnnouncementItem& item : current->items) {
        if (item.image == media || item.video == media) return true;
    }
    return false;
}

// Running `mediaURL` calls hold their own copies of task and stop source, so emptying the map does
// not pull anything from under them; their later erase simply finds no entry.
void KORVELAnnouncementCoordinator::cancelMediaTasks() {
    for (auto& [key, media] : mediaTasks_) media.cancel.request_stop();
    mediaTasks_.clear();
}

void KORVELAnnouncementCoordinator::cancelLoad() {
    if (loadStop_) loadStop_->request_stop();
}

// Both counters rise together: `mediaEpoch_` tells running requests that they are out of date,
// while `mediaGeneration` is the published value.
void KORVELAnnouncementCoordinator::advanceMediaEpoch() {
    ++mediaEpoch_;
    mediaGeneration.set(mediaGeneration() + 1);
}

// Returns a verified local file or throws. The argument is taken by value, because the coroutine
// waits several times and a reference could outlive what it refers to.
Task<std::filesystem::path> KORVELAnnouncementCoordinator::mediaURL(AnnouncementMedia media) {
    const Weak weak = lifetime_;
    Task<bool> loading = ensureLoaded();
    const bool usable = co_await std::move(loading);
    if (weak.expired() || !usable || isUnavailable() || !belongsToFeed(media)) throw CancellationError();
    // Read before waiting for a clear. If it is 4 here and another clear raises it to 5 during the
    // wait, the comparison below ends this request.
    const std::int64_t epoch = mediaEpoch_;
    // A random key gives two requests for the same media separate entries, so one finishing does
    // not remove the other's.
    const UUID key = UUID::random();
    if (mediaClearTask_) {
        // A failed clear fails this request with its error.
        const SharedTask<void> clear = *mediaClearTask_;
        co_await clear;
        if (weak.expired()) throw CancellationError();
    }
    const std::stop_token caller = co_await currentStopToken();
    checkCancellation(caller);
    if (isUnavailable() || mediaEpoch_ != epoch) throw CancellationError();
    // Without consent the request still goes to the storage, with network use ruled out.
    const bool allowsNetwork = networkChecksAvailable_ && consentRecorded();

    // Has no captures on purpose: parameters are kept in the coroutine's frame, whereas captures
    // belong to the lambda object and are lost with it.
    auto request = [](std::shared_ptr<AnnouncementStateStorage> storage, AnnouncementMedia media, std::int64_t epoch,
                      bool allowsNetwork) -> Task<std::filesystem::path> {
        Task<std::filesystem::path> verified = storage->verifiedMedia(std::move(media), epoch, allowsNetwork);
        co_return co_await std::move(verified);
    };
    std::stop_source cancel;
    const SharedTask<std::filesystem::path> task(mainExecutor_, request(storage_, std::move(media), epoch, allowsNetwork), cancel.get_token());
    task.start();
    // Entered so that a clear, stop or reset can reach the request through `cancelMediaTasks`.
    mediaTasks_.emplace(key, MediaTask{task, cancel});

    auto waitFor = [](SharedTask<std::filesystem::path> task) -> Task<std::filesystem::path> { co_return co_await task; };
    // Passes the caller's cancellation on to the request, which has a stop source of its own.
    std::function<void()> cancelRequest = [cancel]() mutable { cancel.request_stop(); };
    Task<std::filesystem::path> waiting = withCancellationHandler(waitFor(task), std::move(cancelRequest));
    std::optional<std::filesystem::path> file;
    std::exception_ptr failure;
    try {
        file = co_await std::move(waiting);
    } catch (...) {
        // Held back until the entry has been erased, so a failed request leaves nothing behind in
        // `mediaTasks_`.
        failure = std::current_exception();
    }
    if (weak.expired()) throw CancellationError();
    mediaTasks_.erase(key);
    if (failure) std::rethrow_exception(failure);
    // A file that arrives after a clear, stop or reset is not handed out.
    checkCancellation(caller);
    if (isUnavailable() || mediaEpoch_ != epoch) throw CancellationError();
    co_return std::move(*file);
}

Task<void> KORVELAnnouncementCoordinator::clearMediaCache() {
    if (isUnavailable()) co_return;
    // The epoch rises before the requests are stopped, so each of them finds itself out of date
    // when it resumes. The value read below then identifies this clear.
    advanceMediaEpoch();
    cancelMediaTasks();
    const std::int64_t epoch = mediaEpoch_;
    auto clear = [](std::shared_ptr<AnnouncementStateStorage> storage, std::int64_t epoch) -> Task<void> {
        Task<void> clearing = storage->clearMedia(epoch);
        co_await std::move(clearing);
    };
    // An earlier clear keeps running; requests begun from now on wait for this one.
    const SharedTask<void> task(mainExecutor_, clear(storage_, epoch));
    task.start();
    mediaClearTask_ = task;
    const Weak weak = lifetime_;
    const std::stop_token caller = co_await currentStopToken();
    bool cleared = true;
    try {
        co_await task;
    } catch (...) {
        cleared = false;
    }
    if (weak.expired()) co_return;
    // Only the latest clear reports, and not for a caller that gave up waiting.
    if (!isUnavailable() && mediaEpoch_ == epoch && !caller.stop_requested()) {
        if (cleared) {
            operationMessage_.set(std::string(Rules::mediaCacheCleared));
        } else {
            persistenceMessage.set(std::string(Rules::mediaCacheClearFailed));
        }
    }
    // With two clears at epochs 5 and 6, the first to have started sees 6 and leaves the field
    // alone. Resetting it there would let new requests pass while the second clear is still
    // running.
    if (mediaEpoch_ == epoch) mediaClearTask_.reset();
}

// MARK: Quit and reset

void KORVELAnnouncementCoordinator::cancelRunningWork() {
    // Shared by stopping and by the factory reset. Queued changes are not touched here;
    // `finishPendingWrites` waits for them.
    if (startupTask_) startupTask_->request_stop();
    startupTask_.reset();
    // The load stays set so that `finishPendingWrites` still waits for it.
    cancelLoad();
    if (fetchTask_) fetchTask_->request_stop();
    fetchTask_.reset();
    cancelMediaTasks();
    advanceMediaEpoch();
}

// Acts once: further calls return until a factory reset lowers `stopped_`.
void KORVELAnnouncementCoordinator::cancelScheduledWork() {
    if (stopped_) return;
    stopped_ = true;
    cancelRunningWork();
    auto stop = [](std::shared_ptr<AnnouncementStateStorage> storage, std::int64_t epoch) -> Task<void> {
        Task<void> stopping = storage->stop(epoch);
        co_await std::move(stopping);
    };
    // Detached with its own reference to the storage, so it can finish after the coordinator is
    // gone. The epoch passed is the one just raised by `cancelRunningWork`.
    detach(mainExecutor_, stop(storage_, mediaEpoch_));
}

Task<void> KORVELAnnouncementCoordinator::finishPendingWrites() {
    const Weak weak = lifetime_;
    // The copy keeps the task alive while waiting. Errors are swallowed, as only the end of the
    // work matters here and not its result.
    if (const std::optional<SharedTask<AnnouncementLoadedState>> load = loadTask_) {
        try {
            (void)co_await *load;
        } catch (...) {
        }
    }
    if (weak.expired()) co_return;
    // Waiting for the tail covers the whole chain, since each change waits for its predecessor.
    // Changes queued after this copy was taken are not covered.
    if (const std::optional<SharedTask<MutationResult>> tail = mutationTail_) {
        try {
            (void)co_await *tail;
        } catch (...) {
        }
    }
}

// The order matters: stop the work, raise the generation, wait for writes, then erase. Erasing
// earlier would let a late save put old state back on disk. A second reset is refused while one is
// running.
Task<void> KORVELAnnouncementCoordinator::resetForFactoryResetAndWait() {
    if (resetting_) throw AnnouncementClientError::cancelled();
    resetting_ = true;
    cancelRunningWork();
    ++generation_;
    const Weak weak = lifetime_;

    Task<void> writes = finishPendingWrites();
    co_await std::move(writes);
    if (weak.expired()) throw CancellationError();
    if (const std::optional<SharedTask<AnnouncementLoadedState>> load = loadTask_) {
        try {
            (void)co_await *load;
        } catch (...) {
        }
        if (weak.expired()) throw CancellationError();
        // If the erase below fails before any load was completed, `ensureLoaded` must start a new
        // load and not join the stopped one.
        loadTask_.reset();
        loadStop_.reset();
    }
    // An unfinished clear is waited for so that it does not overlap with the erase. Its own
    // failure is of no interest here.
    if (const std::optional<SharedTask<void>> clear = mediaClearTask_) {
        try {
            co_await *clear;
        } catch (...) {
        }
        if (weak.expired()) throw CancellationError();
        mediaClearTask_.reset();
    }
    auto reset = [](std::shared_ptr<AnnouncementStateStorage> storage, std::int64_t epoch) -> Task<void> {
        Task<void> resetting = storage->reset(epoch);
        co_await std::move(resetting);
    };
    Task<void> erasing = reset(storage_, mediaEpoch_);
    std::exception_ptr failure;
    try {
        co_await std::move(erasing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (weak.expired()) throw CancellationError();
    if (failure) {
        // The state in memory stays as it was, and the flag is lowered so that the reset can be
        // tried again.
        resetting_ = false;
        std::rethrow_exception(failure);
    }

    state_ = AnnouncementPersistentState{};
    history.set(AnnouncementHistory{});
    manifest.set(std::nullopt);
    // The empty state counts as loaded, so the next `ensureLoaded` returns at once without reading
    // the storage.
    loaded_ = true;
    historyLoadFailed.set(false);
    stopped_ = false;
    isChecking.set(false);
    // The first save after the reset gets number 1 again.
    saveSequence_ = 0;
    mutationTail_.reset();
    // From here on the marks that last for one launch are cleared, so checks and offers behave as
    // they do after a fresh start.
    networkCheckPerformedThisLaunch_ = false;
    lastManualCheckAt_.reset();
    presentedThisLaunch.set({});
    offeredThisLaunch_.clear();
    lastOutcome.set(std::nullopt);
    persistenceMessage.set(std::nullopt);
    operationMessage_.set(std::nullopt);
    if (configuration_.defaults) configuration_.defaults->remove(automaticChecksKey);
    // Its handler writes the preference again; while resetting it schedules no check.
    automaticChecksEnabled.set(networkChecksAvailable_);
    resetting_ = false;
}

std::unique_ptr<KORVELAnnouncementCoordinator> makeKORVELAnnouncementCoordinator(Executor& mainExecutor,
                                                                                 KORVELAnnouncementCoordinator::Configuration configuration) {
    return std::make_unique<KORVELAnnouncementCoordinator>(mainExecutor, std::move(configuration));
}

}  // namespace korvel
