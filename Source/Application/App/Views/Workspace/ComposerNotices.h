#pragma once

#include <QWidget>

#include "Foundation/ChangeNotifier.h"

class QLabel;
class QPushButton;

namespace korvel {

class SessionWorkspaceViewModel;

// Beside the configuration strip: "May exceed input capacity of current model. …" in orange
// caption text with a warning triangle, selectable; hidden while the draft is well inside the
// window. Object name "input-capacity-warning". The view model must outlive it. Main thread only.
class InputCapacityWarning final : public QWidget {
    Q_OBJECT

public:
    explicit InputCapacityWarning(SessionWorkspaceViewModel& view, QWidget* parent = nullptr);

    void refresh();
    QLabel* textLabel() const { return text_; }

private:
    SessionWorkspaceViewModel& view_;
    ChangeNotifier::Subscription subscription_;
    QLabel* text_ = nullptr;
};

// Under the composer of a Client Session: where Send transmits and what leaves the machine, or
// the Private Mode label, or the removal of the connection; with "Review connection and model
// selection" while the destination must be confirmed again. Caption text in the secondary style;
// hidden for a Local Session. Object name "provider-destination-notice". The view model must
// outlive it. Main thread only.
class ProviderDestinationNoticeView final : public QWidget {
    Q_OBJECT

public:
    explicit ProviderDestinationNoticeView(SessionWorkspaceViewModel& view, QWidget* parent = nullptr);

    void refresh();
    QLabel* shieldIcon() const { return shield_; }
    QLabel* textLabel() const { return text_; }
    QLabel* detailLabel() const { return detail_; }
    QPushButton* reviewButton() const { return review_; }
    QLabel* unavailableLabel() const { return unavailable_; }

private:
    SessionWorkspaceViewModel& view_;
    ChangeNotifier::Subscription subscription_;
    QLabel* shield_ = nullptr;
    QLabel* text_ = nullptr;
    QLabel* detail_ = nullptr;
    QPushButton* review_ = nullptr;
    QLabel* unavailable_ = nullptr;
};

}  // namespace korvel
