#pragma once

#include <QTimer>
#include <QWidget>

#include <functional>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Runtime/RuntimeRequestProgress.h"
#include "Views/Workspace/RuntimeRequestProgressPresentation.h"

class QLabel;
class QProgressBar;

namespace korvel {

// A request the runtime is preparing or generating: the stage's title and count, a determinate
// bar (not while generating) and a status line with the elapsed time, the measured rate and the
// age of the last progress value. It re-evaluates every second on its clock; "Elapsed" runs on
// from the runtime's figure between progress values. Object name "request-runtime-progress"; to
// accessibility the whole view is one element. Main thread only.
class RuntimeRequestProgressView final : public QWidget {
    Q_OBJECT

public:
    using Clock = std::function<Date()>;

    explicit RuntimeRequestProgressView(const RuntimeRequestProgress& progress, Clock clock = Date::now, QWidget* parent = nullptr);

    const RuntimeRequestProgress& progress() const { return progress_; }
    // A value other than the current one restarts the age at the clock's now; the same value
    // changes nothing.
    void setProgress(const RuntimeRequestProgress& progress);

    // When the shown progress value arrived: the clock's now at construction, then at each new value.
    Date receivedAt() const { return receivedAt_; }
    const RuntimeRequestProgressPresentation& presentation() const { return presentation_; }
    // The status line as shown at the last evaluation.
    QString statusText() const;

    QLabel* titleLabel() const { return title_; }
    QLabel* countLabel() const { return count_; }
    QLabel* statusLabel() const { return status_; }
    // Hidden while generating.
    QProgressBar* progressBar() const { return bar_; }
    // The one-second schedule of re-evaluations.
    QTimer& refreshTimer() { return timer_; }

    // Re-evaluates the age and the status line now.
    void refresh();

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyProgress();
    void applyAppearance();

    RuntimeRequestProgress progress_;
    Clock clock_;
    Date receivedAt_;
    RuntimeRequestProgressPresentation presentation_;
    QLabel* title_;
    QLabel* count_;
    QProgressBar* bar_;
    QLabel* status_;
    QTimer timer_;
    bool applying_ = false;
};

}  // namespace korvel
