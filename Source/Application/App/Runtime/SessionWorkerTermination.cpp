/*
 * Ends worker processes and settles whatever was waiting on them. Each path detaches the
 * connection and records its process as a termination target under `mutex_`, then releases the
 * lock to stop the reader, finish pending work, kill and wait. A target stays in
 * `terminationTargets_` until its exit is confirmed, so a later termination can try it again.
 * Detaching a connection also advances the lifecycle generation, which turns away requests that
 * captured the earlier number.
 */
#include <unistd.h>

#include "Runtime/SessionWorkerRuntimeClient.h"
#include "Runtime/WorkerOutputReader.h"

namespace korvel {

// The caller holds `mutex_`. The same process gets its existing target back, which keeps
// comparison by identity valid. A different process under the same number replaces the entry,
// since the system may reuse an identifier once a child is reaped.
std::shared_ptr<SessionWorkerRuntimeClient::TerminationTarget> SessionWorkerRuntimeClient::retainTerminationTargetLocked(
    const Connection& connection) {
    auto& entry = terminationTargets_[connection.processID];
    if (entry && entry->process == connection.process) return entry;
    entry = std::make_shared<TerminationTarget>(TerminationTarget{connection.processID, connection.process});
    return entry;
}

void SessionWorkerRuntimeClient::pruneConfirmedTerminationTargetsLocked() {
    std::erase_if(terminationTargets_, [](const auto& entry) { return !entry.second->process->isRunning(); });
}

// True only when the process is seen not running. Sleeps between polls, so it must not be called
// with `mutex_` held.
bool SessionWorkerRuntimeClient::killAndConfirm(const TerminationTarget& target, SessionWorkerExitWaitPolicy waitPolicy) {
    ChildProcess& process = *target.process;
    if (!process.isRunning()) return true;
    // Signalled only while it is our unreaped child: its id cannot belong to anyone else yet.
    const auto requested = process.withUnreapedProcessID([&](pid_t processID) { return lifecyclePolicy_.requestTermination(processID); });
    // Only an explicit false gives up at once; any other result goes on to check whether the
    // process is gone.
    if (requested == false) return false;
    if (!process.isRunning()) return true;
    // Bounds the wait: 20 polls of 5000 microseconds, for example, would sleep about 100
    // milliseconds in total. With zero polls the answer rests on the check just above.
    for (int poll = 0; poll < waitPolicy.maximumPolls; ++poll) {
        ::usleep(waitPolicy.pollIntervalMicroseconds);
        if (!process.isRunning()) return true;
    }
    return false;
}

void SessionWorkerRuntimeClient::attemptTermination(const std::shared_ptr<TerminationTarget>& target,
                                                    SessionWorkerExitWaitPolicy waitPolicy) {
    const bool confirmed = killAndConfirm(*target, waitPolicy);
    logger_.notice("Session worker termination; session=" + sessionID_.uuidString() + " pid=" +
                   std::to_string(target->processID) + " confirmed=" + (confirmed ? "true" : "false"));
    if (!confirmed) return;
    std::lock_guard lock(mutex_);
    // The lock was free during the wait, so the number may by now map to another target; only the
    // one confirmed here is erased.
    if (auto found = terminationTargets_.find(target->processID); found != terminationTargets_.end() && found->second == target) {
        terminationTargets_.erase(found);
    }
}

namespace {

// A template because the pending types are private to the client and cannot be named here, only
// deduced. Call it without the lock, as finishing may resume waiting code.
template <class Replies, class Streams>
void endPendingWork(Replies& replies, Streams& streams, const std::exception_ptr& error) {
    for (auto& [envelopeID, reply] : replies) reply->finish(error);
    for (auto& [envelopeID, stream] : streams) stream->continuation.finish(error);
}

}  // namespace

void SessionWorkerRuntimeClient::fail(const std::shared_ptr<Connection>& connection, std::exception_ptr error) {
    std::shared_ptr<TerminationTarget> target;
    std::map<UUID, std::shared_ptr<PendingReply>> replies;
    std::map<UUID, std::shared_ptr<PendingStream>> streams;
    {
        std::lock_guard lock(mutex_);
        // Makes repeated failures harmless: only the first call for a published connection gets
        // past this, and later ones neither kill nor advance the generation.
        if (connection_ != connection) return;
        target = retainTerminationTargetLocked(*connection);
        connection_.reset();
        ++lifecycleGeneration_;
        // Swapping empties the connection's maps under the lock, so no other path can find and
        // settle the same entries.
        replies.swap(connection->replies);
        streams.swap(connection->streams);
    }
    if (connection->reader) connection->reader->stop();
    endPendingWork(replies, streams, error);
    attemptTermination(target, lifecyclePolicy_.briefExitWait);
}

// Ends a worker that never got published. If a termination has already taken the launching
// connection, the generation was advanced there and is left alone here.
void SessionWorkerRuntimeClient::retireUnpublishedConnection(const std::shared_ptr<Connection>& connection) {
    std::shared_ptr<TerminationTarget> target;
    {
        std::lock_guard lock(mutex_);
        target = retainTerminationTargetLocked(*connection);
        if (launchingConnection_ == connection) {
            launchingConnection_.reset();
            ++lifecycleGeneration_;
        }
    }
    if (connection->reader) connection->reader->stop();
    attemptTermination(target, lifecyclePolicy_.briefExitWait);
}

bool SessionWorkerRuntimeClient::terminateWorker(SessionWorkerExitWaitPolicy waitPolicy) {
    std::shared_ptr<Connection> published;
    std::shared_ptr<Connection> launching;
    std::vector<std::shared_ptr<TerminationTarget>> targets;
    std::map<UUID, std::shared_ptr<PendingReply>> replies;
    std::map<UUID, std::shared_ptr<PendingStream>> streams;
    {
        std::lock_guard lock(mutex_);
        // Advances even when there is no worker, so requests still waiting in the queue are
        // refused instead of launching one.
        ++lifecycleGeneration_;
        published = std::exchange(connection_, nullptr);
        launching = std::exchange(launchingConnection_, nullptr);
        if (published) {
            retainTerminationTargetLocked(*published);
            replies.swap(published->replies);
            streams.swap(published->streams);
        }
        if (launching) retainTerminationTargetLocked(*launching);
        // Includes workers left unconfirmed by earlier attempts. A copy is needed because
        // `attemptTermination` erases from the map. Targets are waited for in turn, so the waits
        // add up.
        for (const auto& [processID, target] : terminationTargets_) targets.push_back(target);
    }
    for (const auto& connection : {published, launching}) {
        if (connection && connection->reader) connection->reader->stop();
    }
    endPendingWork(replies, streams, std::make_exception_ptr(WorkerError(WorkerError::Case::unavailable)));
    for (const auto& target : targets) attemptTermination(target, waitPolicy);

    // Looks again under the lock: a process may have exited just after its last poll, and another
    // thread may have begun a new launch meanwhile.
    std::lock_guard lock(mutex_);
    pruneConfirmedTerminationTargetsLocked();
    return terminationTargets_.empty() && !connection_ && !launchingConnection_;
}

bool SessionWorkerRuntimeClient::terminateWorker() { return terminateWorker(lifecyclePolicy_.briefExitWait); }

Task<bool> SessionWorkerRuntimeClient::terminateWorkerAndWait() {
    // Moved to the work executor because the longer wait sleeps. The task captures a plain `this`,
    // so the client has to outlive it.
    return runOn(work_, [this] { return terminateWorker(lifecyclePolicy_.boundedExitWait); });
}

std::optional<RuntimeWorkerMemorySample> SessionWorkerRuntimeClient::workerMemorySample() {
    std::shared_ptr<ChildProcess> process;
    {
        std::lock_guard lock(mutex_);
        if (connection_) {
            process = connection_->process;
        } else if (launchingConnection_) {
            process = launchingConnection_->process;
        } else {
            // The map is ordered by process identifier, so the lowest running one is chosen.
            for (const auto& [processID, target] : terminationTargets_) {
                if (target->process->isRunning()) {
                    process = target->process;
                    break;
                }
            }
        }
    }
    // Checked again outside the lock, since the process may have exited after it was picked.
    if (!process || !process->isRunning()) return std::nullopt;
    return RuntimeWorkerMemorySample::current(process->processID());
}

}  // namespace korvel
