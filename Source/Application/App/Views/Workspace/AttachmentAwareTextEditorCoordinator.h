#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The modifier keys held with Return, by their names on this desktop. Shift, Alt and Meta keep
// Return a newline; Ctrl does not: a submit shortcut written with Ctrl still submits.
struct ComposerReturnModifiers {
    bool shift = false;
    bool alt = false;
    bool meta = false;
    bool ctrl = false;
};

// A selection in the editor's text, in UTF-16 code units.
struct ComposerTextRange {
    long long location = 0;
    long long length = 0;

    friend bool operator==(const ComposerTextRange&, const ComposerTextRange&) = default;
};

// The decisions of the composer's editor that need no widget: whether Return submits, the
// effective minimum height, selections clamped to a new text, and the one-shot focus request
// driven by the owner's token. Main thread only.
class AttachmentAwareTextEditorCoordinator final {
public:
    // Runs a job on a later turn of the event loop, never inside the call.
    using Deferral = std::function<void(std::function<void()>)>;

    AttachmentAwareTextEditorCoordinator(std::function<void()> onSubmit, Deferral defer);
    ~AttachmentAwareTextEditorCoordinator();
    AttachmentAwareTextEditorCoordinator(const AttachmentAwareTextEditorCoordinator&) = delete;
    AttachmentAwareTextEditorCoordinator& operator=(const AttachmentAwareTextEditorCoordinator&) = delete;

    void setOnSubmit(std::function<void()> onSubmit) { onSubmit_ = std::move(onSubmit); }
    bool hasSubmit() const { return static_cast<bool>(onSubmit_); }

    // Return or Enter: calls the submit action and answers true when the editor is editable, no
    // input-method composition is in progress, a submit action exists and none of Shift, Alt and
    // Meta is held. Answers false otherwise; the editor then inserts a newline.
    bool handleInsertNewline(bool isEditable, bool hasMarkedText, ComposerReturnModifiers modifiers);

    // Takes on the owner's focus request. None forgets the last token; the token taken on last
    // does nothing again. A new token waits one event-loop turn so the update in progress ends
    // first, then, unless a newer request (or none) replaced it or this coordinator is gone,
    // calls `focus` when `isCurrent(token)` and reports `consumed(token)` either way. `focus`
    // checks itself that its editor still exists, is editable and is shown.
    void applyFocusRequest(const std::optional<UUID>& token, std::function<void()> focus,
                           std::function<bool(const UUID&)> isCurrent, std::function<void(const UUID&)> consumed);
    const std::optional<UUID>& lastFocusRequestID() const;

    // A finite request below 24 points gives 24; an infinite or undefined one gives 78.
    static double effectiveMinimumTextHeight(double requested);
    // Each range with both ends clamped to `length`, in the same order.
    static std::vector<ComposerTextRange> clampedRanges(const std::vector<ComposerTextRange>& ranges, long long length);

private:
    struct State {
        std::optional<UUID> lastFocusRequestID;
    };

    std::function<void()> onSubmit_;
    Deferral defer_;
    // Shared with pending focus steps, which hold it weakly.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace korvel
