/*
 * Checks a request's event stream one event at a time and throws RuntimeContractError at the first
 * broken rule. accept() tests identity and order first, then the payload each kind may carry, and
 * updates its state only once everything has passed. checkProgress() compares against the progress
 * and the cancellation flag left by earlier accepted events. requireTerminalState() is the closing
 * check, made after the last event has gone through accept().
 */
#include "KORVELCore/Runtime/RuntimeEventSequenceValidator.h"

#include <limits>

#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELCore/Runtime/RuntimeContractError.h"

namespace korvel {

namespace {

using Case = RuntimeContractError::Case;
using Kind = RuntimeEventKind;

[[noreturn]] void fail(Case kind) { throw RuntimeContractError(kind); }

}  // namespace

// Progress must be the event's sole payload and is refused once a cancelling event has been
// accepted.
void RuntimeEventSequenceValidator::checkProgress(const RuntimeEvent& event) const {
    const bool onlyProgress = event.requestProgress && !cancellationSeen_ && !event.text && !event.errorCode && !event.message &&
                              !event.outputBudget && !event.queueRecord && !event.generationMetrics && !event.reasoningUpdate;
    if (!onlyProgress) fail(Case::invalidRequestProgress);
    const RuntimeRequestProgress& progress = *event.requestProgress;
    progress.validate();
    if (!lastProgress_) return;
    const RuntimeRequestProgress& last = *lastProgress_;
    // Stages compare by their declaration order, so a stream may skip a stage but not return to an
    // earlier one.
    if (progress.stage < last.stage) fail(Case::invalidRequestProgress);
    // Within a stage the total is fixed, while units and time may repeat but not fall. After 3 of
    // 10, another 3 of 10 passes, but 2 of 10 or 4 of 12 fails. A later stage may restart from 0
    // with a new total.
    if (progress.stage == last.stage &&
        (progress.totalUnits != last.totalUnits || progress.completedUnits < last.completedUnits ||
         progress.elapsedSeconds < last.elapsedSeconds)) {
        fail(Case::invalidRequestProgress);
    }
}

void RuntimeEventSequenceValidator::accept(const RuntimeEvent& event) {
    if (event.protocolVersion != RuntimeContract::protocolVersion || event.requestID != requestID_ || event.sequence != nextSequence_) {
        fail(Case::invalidEventSequence);
    }
    // Tested after the numbering, so a repeated old event reports invalidEventSequence even when
    // the stream has ended.
    if (terminalSeen_) fail(Case::eventAfterTerminalState);
    // A stream cannot number past the largest sequence; such an event is out of order.
    if (event.sequence == std::numeric_limits<std::int64_t>::max()) fail(Case::invalidEventSequence);

    if (event.kind == Kind::requestProgress) {
        checkProgress(event);
    } else if (event.requestProgress) {
        fail(Case::invalidRequestProgress);
    }

    if (event.kind == Kind::queued) {
        if (!event.queueRecord || event.queueRecord->requestID != requestID_ || event.queueRecord->position <= 0) {
            fail(Case::invalidQueueRecord);
        }
    } else if (event.queueRecord) {
        fail(Case::invalidQueueRecord);
    }

    if (event.reasoningUpdate) {
        const auto& segments = event.reasoningUpdate->segments;
        bool valid = event.kind == Kind::token && !segments.empty();
        for (const auto& segment : segments) valid = valid && !segment.text.empty();
        if (!valid) fail(Case::invalidReasoningUpdate);
    }

    bool terminal = isTerminal(event.kind);
    // A completed event must carry metrics, whereas a cancelled one may come without them.
    if (!event.generationMetrics) {
        if (event.kind == Kind::completed) fail(Case::invalidGenerationMetrics);
    } else {
        const auto& metrics = *event.generationMetrics;
        if (event.kind != Kind::completed && event.kind != Kind::cancelled) fail(Case::invalidGenerationMetrics);
        metrics.validate();
        if (event.kind == Kind::completed && metrics.stopReason == RuntimeGenerationStopReason::cancelled) {
            fail(Case::invalidGenerationMetrics);
        }
        if (event.kind == Kind::cancelled && metrics.stopReason != RuntimeGenerationStopReason::cancelled) {
            fail(Case::invalidGenerationMetrics);
        }
        terminal = true;
    }

    if (terminal) terminalSeen_ = true;
    if (event.kind == Kind::requestProgress) lastProgress_ = event.requestProgress;
    if (event.kind == Kind::cancelling) cancellationSeen_ = true;
    // Cannot overflow, because the largest sequence was refused above.
    nextSequence_ = event.sequence + 1;
}

void RuntimeEventSequenceValidator::requireTerminalState() const {
    if (!terminalSeen_) fail(Case::missingTerminalState);
}

}  // namespace korvel
