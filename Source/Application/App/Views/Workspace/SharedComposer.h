#pragma once

#include <QWidget>

#include "Foundation/ChangeNotifier.h"

class QLabel;

namespace korvel {

class ActiveRequestProgressArea;
class ComposerDetailsView;
class SendControlButton;
class SessionMessageEditor;
class SessionWorkspaceViewModel;
class StyledLabel;

// The composer at the foot of a Session in the workspace ("session-composer"): the composer
// details, the progress of a running request, the message editor in its box (78 to 130 high, on
// the raised surface with the border, corners of max(8, 0.72 × the skin's radius)), and a bottom
// row of the guidance line (object name as the view model gives it, else "composer-guidance")
// beside the send control. Padded by the skin's panel padding over the composer surface; its
// contents are off while the Session is archived. Main thread only; the view model must outlive it.
class SharedComposer final : public QWidget {
    Q_OBJECT

public:
    explicit SharedComposer(SessionWorkspaceViewModel& view, QWidget* parent = nullptr);

    void refresh();

    ComposerDetailsView* details() const { return details_; }
    SessionMessageEditor* editor() const { return editor_; }
    SendControlButton* sendControl() const { return send_; }
    QWidget* guidance() const { return guidance_; }
    StyledLabel* guidanceText() const { return guidanceText_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SessionWorkspaceViewModel& view_;
    ChangeNotifier::Subscription subscription_;
    QWidget* content_ = nullptr;
    ComposerDetailsView* details_ = nullptr;
    ActiveRequestProgressArea* progress_ = nullptr;
    SessionMessageEditor* editor_ = nullptr;
    SendControlButton* send_ = nullptr;
    QWidget* guidance_ = nullptr;
    QLabel* guidanceIcon_ = nullptr;
    StyledLabel* guidanceText_ = nullptr;
    std::string guidanceSymbol_;
};

}  // namespace korvel
