#pragma once

#include <QWidget>

#include <string>
#include <vector>

#include "Foundation/ChangeNotifier.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

class QButtonGroup;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace korvel {

class ComposerRowsArea;
class SessionWorkspaceViewModel;
class StyledLabel;

// The rows under the message editor that say what the next request carries, in order: the
// archived notice ("archived-session-read-only"), the configuration bar, the Client destination
// (workspace only), the capacity warning, "Attach Files" ("attach-files") with the import state
// or the status ("selected-model-supported-input"), the usage summary ("pending-attachment-usage"),
// the PDF mode ("pdf-processing-mode": Auto, Text, Visual, at most 360 wide, with one coverage
// line per PDF), the attachment notice ("attachment-notice"), the model issue
// ("pending-attachment-model-issue"), the refused files ("attachment-rejections-<Session>"), one
// row per file to send ("file-to-send-<id>") and the exclusion row with "Restore". Each shows
// only when it has something to say. The file and rejection rows are rebuilt only when their
// lists change; their buttons then follow "Dismiss All" in the focus chain in the order shown, before
// "Restore". The refused files and the files to send scroll together ("composer-attachment-rows")
// beyond `setRowsMaximumHeight`. Main thread only; the view model must outlive it.
class ComposerDetailsView final : public QWidget {
    Q_OBJECT

public:
    explicit ComposerDetailsView(SessionWorkspaceViewModel& view, QWidget* parent = nullptr);

    void refresh();

    QPushButton* attachButton() const { return attach_; }
    QButtonGroup* pdfModes() const { return pdfModes_; }
    QPushButton* dismissAllButton() const { return dismissAll_; }
    ComposerRowsArea* rowsArea() const { return rowsArea_; }
    // The tallest the refused files and the files to send may be together before they scroll.
    void setRowsMaximumHeight(int height);

private:
    // Whether the rows were built anew.
    bool rebuildFiles(const std::vector<SessionWorkspaceViewModel::FileToSend>& files);
    bool rebuildRejections();
    void orderRowButtons();

    SessionWorkspaceViewModel& view_;
    ChangeNotifier::Subscription subscription_;
    QWidget* archived_ = nullptr;
    QWidget* destination_ = nullptr;
    QPushButton* attach_ = nullptr;
    QProgressBar* importing_ = nullptr;
    StyledLabel* importingText_ = nullptr;
    StyledLabel* status_ = nullptr;
    QWidget* usage_ = nullptr;
    StyledLabel* usageLine_ = nullptr;
    StyledLabel* usageNote_ = nullptr;
    QWidget* pdfRow_ = nullptr;
    QWidget* pdfPicker_ = nullptr;
    QButtonGroup* pdfModes_ = nullptr;
    QVBoxLayout* pdfLines_ = nullptr;
    QLabel* notice_ = nullptr;
    QWidget* noticeRow_ = nullptr;
    QLabel* issue_ = nullptr;
    QWidget* issueRow_ = nullptr;
    ComposerRowsArea* rowsArea_ = nullptr;
    QPushButton* dismissAll_ = nullptr;
    QWidget* rejections_ = nullptr;
    QVBoxLayout* rejectionRows_ = nullptr;
    QWidget* files_ = nullptr;
    QVBoxLayout* fileRows_ = nullptr;
    QWidget* exclusion_ = nullptr;
    QPushButton* restore_ = nullptr;
    std::vector<QWidget*> rejectionButtons_;
    std::vector<QWidget*> fileButtons_;
    StyledLabel* exclusionText_ = nullptr;
    std::vector<std::string> shownFiles_;
    std::vector<std::string> shownRejections_;
    bool builtFiles_ = false;
    bool builtRejections_ = false;
};

}  // namespace korvel
