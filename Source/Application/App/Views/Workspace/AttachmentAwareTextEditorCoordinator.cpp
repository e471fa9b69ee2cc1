/*
 * Holds the editor's choices apart from any widget: the caller passes in the editor's state and
 * the actions to run. A focus request is recorded in state_ at once and carried out later through
 * defer_, where the job compares its own token with the recorded one before it acts.
 */
#include "Views/Workspace/AttachmentAwareTextEditorCoordinator.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace korvel {

AttachmentAwareTextEditorCoordinator::AttachmentAwareTextEditorCoordinator(std::function<void()> onSubmit, Deferral defer)
    : onSubmit_(std::move(onSubmit)), defer_(std::move(defer)) {}

AttachmentAwareTextEditorCoordinator::~AttachmentAwareTextEditorCoordinator() = default;

bool AttachmentAwareTextEditorCoordinator::handleInsertNewline(bool isEditable, bool hasMarkedText,
                                                               ComposerReturnModifiers modifiers) {
    if (!onSubmit_ || !isEditable || hasMarkedText) return false;
    if (modifiers.shift || modifiers.alt || modifiers.meta) return false;
    // A copy: the owner may replace its action while handling the submit.
    const std::function<void()> submit = onSubmit_;
    submit();
    return true;
}

void AttachmentAwareTextEditorCoordinator::applyFocusRequest(const std::optional<UUID>& token, std::function<void()> focus,
                                                             std::function<bool(const UUID&)> isCurrent,
                                                             std::function<void(const UUID&)> consumed) {
    if (!token) {
        // Also stops a job still waiting, and lets the same token be asked for again later.
        state_->lastFocusRequestID.reset();
        return;
    }
    if (state_->lastFocusRequestID == token) return;
    // Recorded before the job is queued, so further updates with this token queue nothing more. If
    // token B follows A before A's job runs, that job finds B here and ends without reporting A as
    // consumed.
    state_->lastFocusRequestID = token;
    defer_([weakState = std::weak_ptr<State>(state_), requested = *token, focus = std::move(focus),
            isCurrent = std::move(isCurrent), consumed = std::move(consumed)] {
        const std::shared_ptr<State> state = weakState.lock();
        if (!state || state->lastFocusRequestID != requested) return;
        // Without an isCurrent callback the focus is not moved, yet the request is still reported
        // as consumed.
        if (isCurrent && isCurrent(requested) && focus) focus();
        if (consumed) consumed(requested);
    });
}

const std::optional<UUID>& AttachmentAwareTextEditorCoordinator::lastFocusRequestID() const {
    return state_->lastFocusRequestID;
}

double AttachmentAwareTextEditorCoordinator::effectiveMinimumTextHeight(double requested) {
    // Tested first because comparisons with NaN are false, and std::max would hand it back.
    if (!std::isfinite(requested)) return 78;
    return std::max(requested, 24.0);
}

std::vector<ComposerTextRange> AttachmentAwareTextEditorCoordinator::clampedRanges(const std::vector<ComposerTextRange>& ranges,
                                                                                  long long length) {
    std::vector<ComposerTextRange> clamped;
    clamped.reserve(ranges.size());
    for (const ComposerTextRange& range : ranges) {
        // The end is clamped first and the start then held to it, so a range past the text
        // collapses at its end: {15, 3} in 10 characters gives {10, 0}.
        const long long end = std::min(range.location + range.length, length);
        const long long start = std::min(range.location, end);
        clamped.push_back({start, end - start});
    }
    return clamped;
}

}  // namespace korvel
