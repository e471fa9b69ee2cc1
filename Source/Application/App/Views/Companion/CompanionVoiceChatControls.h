#pragma once

#include <QString>
#include <QToolButton>

#include <functional>
#include <string_view>

#include "Views/Companion/CompanionHoverLabel.h"

namespace korvel {

class Executor;

// What a round companion control shows: its symbol ("waveform" is drawn as
// `CompanionVoiceChatWaveform` in a 25 × 24 frame) at `glyphSize` pixels, white on a black circle
// or black on a white one.
struct CompanionButtonFace {
    std::string_view symbol;
    int glyphSize = 17;
    bool whiteCircle = false;
};

// What a round companion control says: the accessible name, the hover label, the accessible
// value, the identifier (object name) and the hint (accessible description and "What's This?").
struct CompanionButtonTexts {
    QString label;
    QString hoverText;
    QString value;
    QString identifier;
    QString hint;
};

// The companion's round control: a 44-point circle, black or white, its glyph centred, a 1-point
// border inside its edge in the text colour at 12 %, a focus ring while it has keyboard focus, and
// only the circle takes clicks. Controls that fade draw at 40 % opacity while disabled. The hover
// label above it names it after the pointer rested on it. To accessibility it is a button with
// its label as name, its value as value and its hint as description. Space presses it; pressing
// calls the action. Main thread only; the executor (the hover label's clock) must outlive it.
class CompanionCircularButton : public QToolButton {
    Q_OBJECT

public:
    static constexpr int diameter = 44;
    static constexpr double disabledOpacity = 0.4;

    CompanionCircularButton(Executor& executor, std::function<void()> action, CompanionHoverLabelEdge edge, int hoverTopClearance,
                            QWidget* parent);

    CompanionHoverLabel* hoverLabel() const { return hoverLabel_; }
    QString symbol() const { return symbol_; }
    QString accessibilityValue() const { return value_; }
    QString hint() const { return whatsThis(); }
    bool isWhiteCircle() const { return face_.whiteCircle; }
    bool showsBorder() const { return showsBorder_; }
    bool fadesWhenDisabled() const { return fadesWhenDisabled_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Draws `button` as a companion circle on the control background with its icon and border;
    // the Private Mode switch uses it.
    static void paintCircle(QToolButton& button);

protected:
    // Shows what the control stands for now.
    void describe(const CompanionButtonFace& face, const CompanionButtonTexts& texts);
    void setShowsBorder(bool shows);
    void setFadesWhenDisabled(bool fades) { fadesWhenDisabled_ = fades; }

    bool hitButton(const QPoint& position) const override;
    void paintEvent(QPaintEvent* event) override;
    // Drawn over the glyph, in the button's coordinates; nothing by default.
    virtual void paintOverlay(QPainter& painter);

private:
    std::function<void()> action_;
    CompanionHoverLabel* hoverLabel_;
    CompanionButtonFace face_;
    QString symbol_;
    QString value_;
    bool showsBorder_ = true;
    bool fadesWhenDisabled_ = true;
};

// Finishes recognition and sends the spoken turn heard so far: "arrow.up", "Send spoken turn",
// "companion-send-spoken-turn". Its owner enables it.
class CompanionVoiceChatSendButton final : public CompanionCircularButton {
    Q_OBJECT

public:
    static constexpr const char* labelText = "Send spoken turn";
    static constexpr const char* identifier = "companion-send-spoken-turn";
    static constexpr const char* hintText = "Finish recognition and send the current spoken turn without waiting for silence";

    CompanionVoiceChatSendButton(Executor& executor, std::function<void()> action, QWidget* parent = nullptr);
};

// Pauses a running voice chat ("pause.fill" on white, "Pause voice chat", value "Running") or
// resumes a paused one ("play.fill" on black, "Resume voice chat", value "Paused"). Its owner
// enables it.
class CompanionVoiceChatPauseButton final : public CompanionCircularButton {
    Q_OBJECT

public:
    CompanionVoiceChatPauseButton(Executor& executor, bool isPaused, std::function<void()> action, QWidget* parent = nullptr);

    bool isPaused() const { return paused_; }
    void setPaused(bool paused);

private:
    void present();

    bool paused_;
};

// Ends the voice chat while one is active ("xmark" on white with the border, "End voice chat",
// "companion-end-voice-chat"); otherwise starts one (the waveform on black without a border,
// hover label "Voice Chat", "Use voice chat", "companion-start-voice-chat"). Its owner enables it.
class CompanionVoiceChatButton final : public CompanionCircularButton {
    Q_OBJECT

public:
    CompanionVoiceChatButton(Executor& executor, bool isActive, int hoverTopClearance, std::function<void()> action,
                             QWidget* parent = nullptr);

    bool isActive() const { return active_; }
    void setActive(bool active);

private:
    void present();

    bool active_;
};

}  // namespace korvel
