#pragma once

#include <QWidget>

class QPushButton;
class QToolButton;

namespace korvel {

class CompanionApplicationNotice;
class CompanionCharacterControls;
class CompanionDesktopOptionsButton;
class CompanionDesktopViewModel;
class CompanionVoiceChatSummary;
class Executor;
class StyledLabel;

// The greeting in the companion's speech bubble ("companion-welcome-greeting"): the character's
// name over the opening greeting, both plain text. Main thread only.
class CompanionGreetingBubble final : public QWidget {
    Q_OBJECT

public:
    explicit CompanionGreetingBubble(QWidget* parent = nullptr);
    void present(const QString& name, const QString& greeting);

    StyledLabel* nameLabel() const { return name_; }
    StyledLabel* greetingLabel() const { return greeting_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    StyledLabel* name_;
    StyledLabel* greeting_;
};

// What the companion shows without a Session, from the top down within a 12-point inset, 8
// apart and pushed to the bottom: the greeting bubble while the responses are shown, the character
// with its buttons, the composer capsule ("companion-composer-capsule": "Settings", "Start a new
// chat…" and the options) while the composer is shown, and the application notice and the voice
// chat summary while either is. Main thread only; the view model and the clock must outlive it.
class CompanionWelcomeStack final : public QWidget {
    Q_OBJECT

public:
    static constexpr int capsuleHeight = 52;

    // `character` becomes the stack's child; `clock` times the options' pause control.
    CompanionWelcomeStack(CompanionDesktopViewModel& view, CompanionCharacterControls& character, Executor& clock, QWidget* parent = nullptr);
    void refresh();

    CompanionGreetingBubble* greeting() const { return greeting_; }
    CompanionCharacterControls* character() const { return character_; }
    QWidget* capsule() const { return capsule_; }
    QToolButton* settingsButton() const { return settings_; }
    QPushButton* startChatButton() const { return startChat_; }
    CompanionDesktopOptionsButton* optionsButton() const { return options_; }
    CompanionApplicationNotice* notice() const { return notice_; }
    CompanionVoiceChatSummary* summary() const { return summary_; }

private:
    CompanionDesktopViewModel& view_;
    CompanionGreetingBubble* greeting_;
    CompanionCharacterControls* character_;
    QWidget* capsule_;
    QToolButton* settings_;
    QPushButton* startChat_;
    CompanionDesktopOptionsButton* options_;
    CompanionApplicationNotice* notice_;
    CompanionVoiceChatSummary* summary_;
};

}  // namespace korvel
