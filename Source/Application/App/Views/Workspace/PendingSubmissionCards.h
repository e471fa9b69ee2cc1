#pragma once

#include <QWidget>

#include "Views/Workspace/SessionMessageControls.h"

class QLabel;
class QProgressBar;

namespace korvel {

// The two placeholders at the end of a transcript while a captured prompt waits for generation:
// the user's card ("pending-user-message": "You", "Sending now" and the prompt as selectable
// plain text) and the assistant's status card ("pending-assistant-status": the assistant's name
// and a busy indicator with the status line, or after a failure an orange symbol with the
// failure text in full colour). Outlined, no shadow, no selection. Main thread only.
class PendingSubmissionCard final : public QWidget {
    Q_OBJECT

public:
    enum class Kind { userMessage, assistantStatus };

    PendingSubmissionCard(Kind kind, QWidget* parent = nullptr);

    void bind(const PendingSubmissionCardsState& state);
    Kind kind() const { return kind_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

    QLabel* titleLabel() const { return title_; }
    QLabel* detailLabel() const { return detail_; }
    // The busy indicator (assistant card, no failure) and the failure symbol.
    QProgressBar* busyIndicator() const { return busy_; }
    QLabel* failureSymbol() const { return failure_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Kind kind_;
    QLabel* title_;
    QLabel* note_ = nullptr;
    QLabel* detail_;
    QProgressBar* busy_ = nullptr;
    QLabel* failure_ = nullptr;
    bool failed_ = false;
};

// What the composer shows of a running request: nothing, the stopping notice
// ("request-stopping-status", before any progress) or the runtime's progress. Main thread only.
class ActiveRequestProgressArea final : public QWidget {
    Q_OBJECT

public:
    explicit ActiveRequestProgressArea(QWidget* parent = nullptr);

    void bind(const ActiveRequestProgressState& state);
    const ActiveRequestProgressState& state() const { return state_; }
    QWidget* shownElement() const { return shown_; }

private:
    ActiveRequestProgressState state_;
    QWidget* shown_ = nullptr;
};

}  // namespace korvel
