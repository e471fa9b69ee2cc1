#pragma once

#include <QString>
#include <QToolButton>

#include <functional>
#include <string_view>

#include "Views/Companion/CompanionHoverLabel.h"

namespace korvel {

// The companion's round control: the icon alone centred in a 36-point circle on the control
// background with a faint border, a focus ring while it has keyboard focus, and the whole drawn at
// 40 % opacity while disabled. A hover label beside it names it (mostly its label). The accessible name is
// the label, the accessible description its value (or, without one, its hint), and "What's
// This?" its hint. Space presses it; pressing calls the action. Main thread only.
class CompanionCircularButton : public QToolButton {
    Q_OBJECT

public:
    static constexpr int diameter = 36;
    static constexpr double disabledOpacity = 0.4;

    CompanionCircularButton(std::function<void()> action, CompanionHoverLabelEdge edge, int hoverTopClearance, QWidget* parent);

    CompanionHoverLabel* hoverLabel() const { return hoverLabel_; }
    QString symbol() const { return symbol_; }
    QString accessibilityValue() const { return value_; }
    QString hint() const { return whatsThis(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Draws `button` as a companion circle with its icon; the other round companion controls use
    // it too.
    static void paintCircle(QToolButton& button);

protected:
    // Shows what the control stands for now.
    void describe(std::string_view symbol, const QString& label, const QString& hoverText, const QString& value, const QString& identifier,
                  const QString& hint);
    void paintEvent(QPaintEvent* event) override;

private:
    std::function<void()> action_;
    CompanionHoverLabel* hoverLabel_;
    QString symbol_;
    QString value_;
};

// Finishes recognition and sends the spoken turn heard so far: "arrow.up", "Send spoken turn",
// "companion-send-spoken-turn". Its owner enables it.
class CompanionVoiceChatSendButton final : public CompanionCircularButton {
    Q_OBJECT

public:
    static constexpr const char* labelText = "Send spoken turn";
    static constexpr const char* identifier = "companion-send-spoken-turn";
    static constexpr const char* hintText = "Finish recognition and send the current spoken turn without waiting for silence";

    explicit CompanionVoiceChatSendButton(std::function<void()> action, QWidget* parent = nullptr);
};

// Pauses a running voice chat ("pause.fill", "Pause voice chat", value "Running") or resumes a
// paused one ("play.fill", "Resume voice chat", value "Paused"). Its owner enables it.
class CompanionVoiceChatPauseButton final : public CompanionCircularButton {
    Q_OBJECT

public:
    CompanionVoiceChatPauseButton(bool isPaused, std::function<void()> action, QWidget* parent = nullptr);

    bool isPaused() const { return paused_; }
    void setPaused(bool paused);

private:
    void present();

    bool paused_;
};

// Ends the voice chat while one is active ("xmark", "End voice chat", "companion-end-voice-chat");
// otherwise starts one (the waveform, hover label "Voice Chat", "Use voice chat",
// "companion-start-voice-chat"). Its owner enables it.
class CompanionVoiceChatButton final : public CompanionCircularButton {
    Q_OBJECT

public:
    CompanionVoiceChatButton(bool isActive, int hoverTopClearance, std::function<void()> action, QWidget* parent = nullptr);

    bool isActive() const { return active_; }
    void setActive(bool active);

private:
    void present();

    bool active_;
};

}  // namespace korvel
