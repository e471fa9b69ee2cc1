#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvel {

// One modal alert as the application shows it: a style, a message, an informative text, the
// buttons in order, an optional check box, which button is the default (the first unless set)
// and which destroy data. Texts are plain text. Set the fields by name: brace lists break when fields are added.
struct KORVELAlert {
    enum class Style { informational, warning, critical };

    struct CheckBox {
        std::string title;
        bool isChecked = false;

        friend bool operator==(const CheckBox&, const CheckBox&) = default;
    };

    Style style = Style::warning;
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons{"OK"};
    std::optional<CheckBox> checkBox;
    // The button Return and an alert transcript answer; the first one when unset.
    std::optional<std::size_t> defaultButton;
    // Buttons that destroy data, shown as such.
    std::vector<std::size_t> destructiveButtons;

    friend bool operator==(const KORVELAlert&, const KORVELAlert&) = default;
};

// How the user answered an alert: the index of the button and the check
// box's final state (false without one).
struct KORVELAlertResponse {
    std::size_t buttonIndex = 0;
    bool isCheckBoxChecked = false;

    friend bool operator==(const KORVELAlertResponse&, const KORVELAlertResponse&) = default;
};

// Shows alerts and waits for the answer. The desktop program's presenter shows a modal message
// box; tests script the answers.
class KORVELAlertPresenting {
public:
    virtual ~KORVELAlertPresenting() = default;
    virtual KORVELAlertResponse present(const KORVELAlert& alert) = 0;
};

const char* alertStyleName(KORVELAlert::Style style);

}  // namespace korvel
