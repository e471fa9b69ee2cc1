#pragma once

#include <QToolButton>

#include <string>

#include "Views/Workspace/MessageReaderActions.h"

namespace korvel {

class CompanionHoverLabel;
class Executor;

// Pauses the reading of one source (a message or a reply), or resumes it when paused. Shown only
// while the reader is on that source, speaking it or waiting for more of its text; an empty
// source never shows. The label, help and accessible name read "Pause reading <subject>" or
// "Resume reading <subject>", the accessible description "Reading" or "Paused". With a title
// the label stands beside the symbol (menus); without one the symbol stands alone and a hover
// label above the control's trailing edge repeats the label. The owner calls `refresh` when the
// reader's activity changed. Main thread only; the executor must outlive it.
class ReaderPauseResumeButton final : public QToolButton {
    Q_OBJECT

public:
    // `executor` times the hover label.
    ReaderPauseResumeButton(const MessageReaderActions& reader, std::string sourceID, std::string subject,
                            const std::string& accessibilityID, bool showsTitle, Executor& executor, QWidget* parent = nullptr);

    void refresh();
    // Names another message (a recycled card).
    void setSource(std::string sourceID, std::string subject, const std::string& accessibilityID);
    bool isPausedShown() const { return paused_; }
    // The reader is paused on this control's source.
    bool isPaused() const;
    // Pauses or resumes the reading of the source: false without a source, when the reader is
    // idle or on another source, or when it refused.
    bool perform();
    // None when the control shows its title.
    const CompanionHoverLabel* hoverLabel() const { return hoverLabel_; }

private:
    const MessageReaderActions& reader_;
    std::string sourceID_;
    std::string subject_;
    bool showsTitle_;
    bool paused_ = false;
    bool applied_ = false;
    CompanionHoverLabel* hoverLabel_ = nullptr;
};

}  // namespace korvel
