/*
 * Turns an alert into a message box and the user's click back into an index into the alert's
 * buttons. `present` tries three ways in turn: with a transcript file named in the environment it
 * logs the alert and answers at once, with a script set it lets that answer, and otherwise it runs
 * the box modally. The button's index travels as a property on the button itself, written by
 * `makeMessageBox` and read by `buttonIndex`.
 */
#include "Views/Shell/AlertPresenter.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <fcntl.h>
#include <unistd.h>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELPlatform/Logger.h"
#include "KORVELPlatform/Process/FileDescriptor.h"

namespace korvel {

namespace {

// A message box arranges its buttons by role and platform, so a button's position there does not
// give its index in the alert.
constexpr const char* alertButtonProperty = "korvelAlertButtonIndex";

const Logger& logger() {
    static const Logger log("Alerts");
    return log;
}

QMessageBox::Icon iconFor(KORVELAlert::Style style) {
    switch (style) {
        case KORVELAlert::Style::informational: return QMessageBox::Information;
        case KORVELAlert::Style::warning: return QMessageBox::Warning;
        case KORVELAlert::Style::critical: return QMessageBox::Critical;
    }
    // Reached just for a value outside the enumerators.
    return QMessageBox::Warning;
}

// The button Escape and closing the box answer: the one titled "Cancel" wherever it stands (so
// a safe first button keeps a destructive second one off Escape), else the second button.
std::optional<std::size_t> cancelIndex(const std::vector<std::string>& buttons) {
    // The match is exact and the first one wins: "Keep", "Delete", "Cancel" gives 2.
    for (std::size_t index = 0; index < buttons.size(); ++index) {
        if (buttons[index] == "Cancel") return index;
    }
    if (buttons.size() > 1) return 1;
    // A single button needs no choice here, as QMessageBox lets Escape answer a lone button by
    // itself.
    return std::nullopt;
}

// The order of the checks decides: the cancel button gets the reject role even when it is also
// listed as destructive, and a destructive first button does not become the accept button. An
// empty `cancel` equals no index.
QMessageBox::ButtonRole roleFor(const KORVELAlert& alert, std::size_t index, std::optional<std::size_t> cancel) {
    if (cancel == index) return QMessageBox::RejectRole;
    if (std::find(alert.destructiveButtons.begin(), alert.destructiveButtons.end(), index) != alert.destructiveButtons.end()) {
        return QMessageBox::DestructiveRole;
    }
    if (index == 0) return QMessageBox::AcceptRole;
    return QMessageBox::ActionRole;
}

// Writes the buttons as the alert gives them, so an alert without any has an empty list here,
// while its message box would show "OK".
JSON transcriptLine(const KORVELAlert& alert) {
    JSON line = {
        {"style", alertStyleName(alert.style)},
        {"messageText", alert.messageText},
        {"informativeText", alert.informativeText},
        {"buttons", alert.buttons},
        {"title", QGuiApplication::applicationDisplayName().toStdString()},
    };
    if (alert.checkBox) line["checkBox"] = {{"title", alert.checkBox->title}, {"isChecked", alert.checkBox->isChecked}};
    return line;
}

// One O_APPEND write per line, so lines of several processes never interleave.
void appendToTranscript(const char* file, const KORVELAlert& alert) {
    const std::string line = transcriptLine(alert).dump() + "\n";
    FileDescriptor descriptor(::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    // A failed write is logged and goes no further: `present` still returns its answer.
    if (!descriptor.valid() || writeAll(descriptor.get(), line.data(), line.size()) != 0) {
        logger().error("An alert could not be written to its transcript.");
    }
}

}  // namespace

AlertPresenter::AlertPresenter(QWidget* parent) : parent_(parent) {}

AlertPresenter::~AlertPresenter() = default;

std::unique_ptr<QMessageBox> AlertPresenter::makeMessageBox(const KORVELAlert& alert, QWidget* parent) {
    auto box = std::make_unique<QMessageBox>(parent);
    box->setObjectName("alert");
    // Alerts carry no title of their own: the window shows the product's name.
    box->setWindowTitle(QGuiApplication::applicationDisplayName());
    box->setIcon(iconFor(alert.style));
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromStdString(alert.messageText));
    box->setInformativeText(QString::fromStdString(alert.informativeText));
    // The informative label does not follow the box's text format everywhere; outside text must
    // never be read as markup.
    if (auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel")) label->setTextFormat(Qt::PlainText);
    // A box needs something to click, so an empty list becomes a single "OK" with index 0.
    const std::vector<std::string> buttons = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
    const std::optional<std::size_t> cancel = cancelIndex(buttons);
    for (std::size_t index = 0; index < buttons.size(); ++index) {
        QPushButton* button = box->addButton(QString::fromStdString(buttons[index]), roleFor(alert, index, cancel));
        button->setProperty(alertButtonProperty, QVariant::fromValue<qulonglong>(index));
        // Without a named default this is the first button. An index beyond the list matches none,
        // and no default is set here.
        if (index == alert.defaultButton.value_or(0)) box->setDefaultButton(button);
        if (cancel == index) box->setEscapeButton(button);
    }
    if (alert.checkBox) {
        auto* checkBox = new QCheckBox(QString::fromStdString(alert.checkBox->title), box.get());
        checkBox->setChecked(alert.checkBox->isChecked);
        box->setCheckBox(checkBox);
    }
    return box;
}

// Compares pointers and reads the property from the box's own button, so `button` is not
// dereferenced. Null, as when no button was clicked, gives 0.
std::size_t AlertPresenter::buttonIndex(const QMessageBox& box, const QObject* button) {
    if (button == nullptr) return 0;
    for (QAbstractButton* candidate : box.buttons()) {
        if (candidate == button) return static_cast<std::size_t>(candidate->property(alertButtonProperty).toULongLong());
    }
    return 0;
}

KORVELAlertResponse AlertPresenter::present(const KORVELAlert& alert) {
    // An empty variable counts as unset. This check comes before the script, so a transcript wins
    // when both are present.
    if (const char* transcript = std::getenv(transcriptVariable); transcript != nullptr && *transcript != '\0') {
        appendToTranscript(transcript, alert);
        // Nobody can toggle the check box here, so its initial state is the answer.
        return KORVELAlertResponse{alert.defaultButton.value_or(0), alert.checkBox && alert.checkBox->isChecked};
    }
    // The box belongs to this call and is destroyed on return, even though it may also have a
    // parent widget.
    auto box = makeMessageBox(alert, parent_);
    if (script_) return script_(alert, *box);
    // Blocks in a nested event loop, so other events are handled before this returns. The result
    // is taken from the clicked button because the return value does not hold the alert's index.
    box->exec();
    KORVELAlertResponse response;
    response.buttonIndex = buttonIndex(*box, box->clickedButton());
    // Read whichever button was clicked, Cancel included.
    response.isCheckBoxChecked = box->checkBox() != nullptr && box->checkBox()->isChecked();
    return response;
}

}  // namespace korvel
