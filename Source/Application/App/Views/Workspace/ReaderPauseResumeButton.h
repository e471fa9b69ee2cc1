#pragma once

#include <QToolButton>

#include <string>

#include "Views/Workspace/MessageReaderActions.h"

namespace korvel {

// Pauses the reading of one message, or resumes it when paused. Visible only while the reader is
// on the message's source. Help and accessible name "Pause reading <subject>" / "Resume reading
// <subject>", accessible description "Reading" or "Paused"; the title "Pause" or "Resume" shows
// only when asked. The owner calls `refresh` when the reader's activity changed. Main thread only.
class ReaderPauseResumeButton final : public QToolButton {
    Q_OBJECT

public:
    ReaderPauseResumeButton(const MessageReaderActions& reader, std::string sourceID, std::string subject,
                            const std::string& accessibilityID, bool showsTitle, QWidget* parent = nullptr);

    void refresh();
    // Names another message (a recycled card).
    void setSource(std::string sourceID, std::string subject, const std::string& accessibilityID);
    bool isPausedShown() const { return paused_; }

private:
    const MessageReaderActions& reader_;
    std::string sourceID_;
    std::string subject_;
    bool showsTitle_;
    bool paused_ = false;
    bool applied_ = false;
};

}  // namespace korvel
