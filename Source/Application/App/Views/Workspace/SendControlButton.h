#pragma once

#include <QPushButton>

#include "Foundation/ChangeNotifier.h"
#include "Views/Workspace/SessionSendGate.h"

namespace korvel {

class SessionWorkspaceViewModel;

// The composer's send control: one button in the state `sendControlState` gives, Send (the
// default button, Ctrl+Return while it is shown and enabled), Stop or Stopping… in the accent
// colour, Hard Stop or Disconnect in red. Its object name is the state's identifier, its tooltip
// and accessible description the state's tooltip and hint. Pressing it submits, stops or forces
// the stop of the Session's request. The label and the icon take the text colour (or the tint)
// while enabled and the disabled text colour while not, in every colour group, and follow a new
// skin or parent. Main thread only; the view model must outlive it.
//
// The companion's input bar uses the circular variant: the same states, identifiers and actions,
// drawn as the state's icon alone inside a circle of `circularSide` points, with the state's label
// as its accessible name and tooltip.
class SendControlButton final : public QPushButton {
    Q_OBJECT

public:
    enum class Style { labelled, circularIcon };
    static constexpr int circularSide = 34;
    static constexpr int circularIconSide = 22;

    explicit SendControlButton(SessionWorkspaceViewModel& view, QWidget* parent = nullptr, Style style = Style::labelled);

    Style style() const { return style_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Reads the state again.
    void refresh();
    const SendControlState& state() const { return state_; }
    // Shows a state as given; the pictures of every state use it.
    void show(const SendControlState& state);

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void perform();
    // Sets the label's colour in every group and the icon from the state and the parent's palette.
    void applyColours();
    void paintCircular();

    SessionWorkspaceViewModel& view_;
    Style style_;
    ChangeNotifier::Subscription subscription_;
    SendControlState state_;
    bool shown_ = false;
    bool applyingColours_ = false;
};

}  // namespace korvel
