#pragma once

#include <QWidget>

#include <optional>

#include "Foundation/ChangeNotifier.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

class QLabel;
class QPushButton;

namespace korvel {

class TranscriptTextBlock;

// The Session export's notice under the header ("session-export-notice"), shown while the view
// model has one: its symbol and selectable text in the callout style, then, once the export
// ended, "Show in File Manager" ("reveal-session-export", after a success) and "Dismiss"
// ("dismiss-export-notice"), with a divider below. Main thread only; the view model must outlive
// it.
class SessionExportNoticeRow final : public QWidget {
    Q_OBJECT

public:
    explicit SessionExportNoticeRow(SessionWorkspaceViewModel& view, QWidget* parent = nullptr);

    void refresh();
    TranscriptTextBlock* text() const { return text_; }
    QPushButton* revealButton() const { return reveal_; }
    QPushButton* dismissButton() const { return dismiss_; }

private:
    SessionWorkspaceViewModel& view_;
    ChangeNotifier::Subscription subscription_;
    std::optional<SessionWorkspaceViewModel::ExportNoticeRow> shown_;
    QLabel* symbol_ = nullptr;
    TranscriptTextBlock* text_ = nullptr;
    QPushButton* reveal_ = nullptr;
    QPushButton* dismiss_ = nullptr;
};

}  // namespace korvel
