#pragma once

#include <functional>
#include <memory>

#include "Application/KORVELAlert.h"

class QMessageBox;
class QObject;
class QWidget;

namespace korvel {

// Shows an alert as a modal QMessageBox with plain-text message and informative text, the style's
// icon, the application's display name as its window title, the buttons in order with the
// alert's default one (the first unless it names another) as
// the default and its destructive ones in that role, and the check box. Escape and closing
// the box answer the button titled "Cancel", or the second button when none is. Main thread only.
//
// With KORVEL_ALERT_TRANSCRIPT set to a file path, no window opens: each alert is appended to that
// file as one JSON line ({"style", "messageText", "informativeText", "buttons", the window
// "title" and, with one, "checkBox": {"title", "isChecked"}}) and answered with its default button. Tests of a real
// process read it. Tests in process script the answer instead (`setScript`).
class AlertPresenter final : public KORVELAlertPresenting {
public:
    static constexpr const char* transcriptVariable = "KORVEL_ALERT_TRANSCRIPT";

    // Answers in place of the user: gets the alert and its message box, built but not shown.
    using Script = std::function<KORVELAlertResponse(const KORVELAlert&, QMessageBox&)>;

    explicit AlertPresenter(QWidget* parent = nullptr);
    ~AlertPresenter() override;

    KORVELAlertResponse present(const KORVELAlert& alert) override;

    void setScript(Script script) { script_ = std::move(script); }

    // The message box an alert becomes; its buttons are in the alert's order.
    static std::unique_ptr<QMessageBox> makeMessageBox(const KORVELAlert& alert, QWidget* parent = nullptr);
    // The index of `button` among the box's alert buttons; 0 (the default) for anything else.
    static std::size_t buttonIndex(const QMessageBox& box, const QObject* button);

private:
    QWidget* parent_;
    Script script_;
};

}  // namespace korvel
