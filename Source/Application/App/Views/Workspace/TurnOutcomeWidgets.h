#pragma once

#include <functional>
#include <memory>

#include "KORVELCore/Sessions/KORVELTurn.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

class QLabel;
class QPushButton;
class QWidget;

namespace korvel {

// The small widgets under a reply and in the inspector that say how a turn ended. Main thread only.
namespace TurnOutcomeWidgets {

// "Retry" with the clockwise-arrow symbol, small and bordered; disabled when the model cannot
// retry, its help in the tool tip and accessible description, its identifier as object name.
// Clicking calls `retry`.
std::unique_ptr<QPushButton> retryButton(const SessionWorkspaceViewModel::RetryButton& button, std::function<void()> retry,
                                         QWidget* parent = nullptr);

// "Stopped" in the secondary colour, or a failure's text in red; caption style.
std::unique_ptr<QLabel> outcomeStatus(const SessionWorkspaceViewModel::TurnOutcomeStatus& status, QWidget* parent = nullptr);

// "Recorded lifecycle" over one row per milestone: its label in bold, then the time and detail in
// small secondary monospaced text that can be selected. None for a turn without milestones.
std::unique_ptr<QWidget> lifecycleRows(const KORVELTurn& turn, QWidget* parent = nullptr);

}  // namespace TurnOutcomeWidgets

}  // namespace korvel
