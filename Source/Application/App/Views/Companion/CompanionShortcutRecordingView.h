#pragma once

#include <QWidget>

#include <functional>

#include "Companion/CompanionShortcut.h"

class QLabel;

namespace korvel {

// The field that records a companion shortcut: it takes the keyboard focus and turns each key
// press into a shortcut. An automatic repeat and a modifier pressed alone do nothing; Escape,
// with any modifiers, calls `onCancel`; any other press calls `onCapture` with the shortcut it
// makes, or `onInvalid` when it makes none. Every key press is taken, and key presses reach it
// before the window's shortcuts. Losing the focus cancels, except when only the window lost
// activation or a popup opened. It shows "Press shortcut…" (which lets clicks through) inside a
// rounded outline in the theme's accent. Main thread only.
class CompanionShortcutRecordingView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int fieldWidth = 220;
    static constexpr int fieldHeight = 30;
    static constexpr double outlineRadius = 6;
    static constexpr double outlineWidth = 2;

    explicit CompanionShortcutRecordingView(QWidget* parent = nullptr);

    std::function<void(const CompanionShortcut&)> onCapture;
    std::function<void()> onInvalid;
    std::function<void()> onCancel;

    // Only the first call does anything: on the next turn of the event loop the view takes the
    // focus, if it still exists and is on screen.
    void requestFocus();
    bool requestedFocus() const { return requestedFocus_; }
    QLabel* prompt() const { return prompt_; }
    QColor outlineColour() const;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* prompt_;
    bool requestedFocus_ = false;
};

}  // namespace korvel
