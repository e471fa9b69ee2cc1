/*
 * Ties one line edit and one explanatory popup to stored state. Typed text goes to the preferences
 * at once and is read back through `showStored`; a change heard from `defaults_` ends in the same
 * method, so the field has one way of being filled. Whether the popup is up is held twice, as a
 * flag in the view state and as `popup_`. `showInfo` and the popup's hide callback keep the two in
 * step, whichever side closes it. The destructor removes the observation and the popup before the
 * members they use go.
 */
#include "Views/Settings/PersonalisationSettingsPage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "Application/Settings/PersonalisationFriendlyName.h"
#include "Application/Settings/SettingsCategory.h"
#include "Application/Settings/SettingsViewState.h"
#include "Companion/KORVELPersonalisationPreferences.h"
#include "Views/Settings/SettingsPageParts.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

// The popup tells its page when it goes, however it was dismissed.
class InfoPopup final : public QFrame {
public:
    // The anchor is the parent, so Qt would delete the popup along with the button, and
    // `Qt::Popup` makes it a window that closes on a click outside it.
    InfoPopup(QWidget* anchor, std::function<void()> closed) : QFrame(anchor, Qt::Popup), closed_(std::move(closed)) {}

protected:
    // Hiding is the one event shared by a click outside, Escape and a `hide()` from the page, so
    // the callback hangs here. It runs last because it gives the popup up for deletion.
    void hideEvent(QHideEvent* event) override {
        QFrame::hideEvent(event);
        if (closed_) closed_();
    }

private:
    std::function<void()> closed_;
};

}  // namespace

PersonalisationSettingsPage::PersonalisationSettingsPage(KORVELPersonalisationPreferences& preferences, std::shared_ptr<UserDefaults> defaults,
                                                         SettingsViewState& state, QWidget* parent)
    : QWidget(parent), preferences_(preferences), state_(state), defaults_(std::move(defaults)) {
    setObjectName("personalisation-settings");
    auto* content = new QWidget;
    content->setMaximumWidth(600);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* titleRow = new QHBoxLayout;
    auto* title = new StyledLabel(tr("User Friendly Name"), KORVELTextStyle::headline, std::nullopt, StyledLabel::Tone::primary, content);
    titleRow->addWidget(title);
    info_ = new QToolButton(content);
    info_->setObjectName("personalisation-user-friendly-name-info");
    info_->setAccessibleName(tr("About User Friendly Name"));
    info_->setAutoRaise(true);
    info_->setFocusPolicy(Qt::StrongFocus);
    SymbolIcon::assign(*info_, "info.circle");
    titleRow->addWidget(info_, 0, Qt::AlignVCenter);
    titleRow->addStretch(1);
    column->addLayout(titleRow);
    field_ = new QLineEdit(content);
    field_->setObjectName("personalisation-user-friendly-name");
    field_->setAccessibleName(tr("User Friendly Name"));
    title->setBuddy(field_);
    column->addWidget(field_);

    auto* frame = new SettingsPageFrame(qt(pageTitleOf(SettingsCategory::personalisation)), QString(), content);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(settingsPageScrollArea(frame, this));

    // `textEdited` reports the user's edits and not `setText`, so the `setText` in `showStored`
    // cannot start another store. Reading back straight after storing lets the field show the
    // stored form when it differs from what was typed.
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
        PersonalisationFriendlyName::store(preferences_, text.toStdString());
        showStored();
    });
    connect(info_, &QToolButton::clicked, this, &PersonalisationSettingsPage::toggleInfo);
    // The observer holds a guarded pointer, so a call that comes after the page has gone does
    // nothing. Without `defaults_` the page still stores edits but hears no changes made
    // elsewhere.
    const QPointer<PersonalisationSettingsPage> self(this);
    if (defaults_) {
        changes_ = defaults_->observe(KORVELPersonalisationPreferences::userFriendlyNameKey, [self] {
            if (self) self->showStored();
        });
    }
    showStored();
}

// The popup is deleted here directly, and its callback does not run: by the time the QWidget
// destructor hides it, the InfoPopup part with its `hideEvent` is already destroyed. That is why
// the callback may capture a plain `this`.
PersonalisationSettingsPage::~PersonalisationSettingsPage() {
    changes_.reset();
    if (popup_ != nullptr) {
        InfoPopup* popup = static_cast<InfoPopup*>(popup_);
        popup_ = nullptr;
        delete popup;
    }
}

void PersonalisationSettingsPage::showStored() {
    const QString stored = QString::fromStdString(PersonalisationFriendlyName::shown(preferences_));
    // Equal text is left alone, because `setText` would drop the selection and the undo history
    // and move the caret to the end.
    if (field_->text() == stored) return;
    const int caret = field_->cursorPosition();
    field_->setText(stored);
    // The caret goes back to where it was, but not past the new text: with the caret at 5 and a
    // stored text of 4 characters it lands at 4.
    field_->setCursorPosition(std::min<int>(caret, static_cast<int>(stored.size())));
}

void PersonalisationSettingsPage::toggleInfo() { showInfo(!state_.showsPersonalisationInfo()); }

// The flag is written before the popup is touched. Showing while a popup exists changes nothing
// more, so there is at most one.
void PersonalisationSettingsPage::showInfo(bool shown) {
    state_.showsPersonalisationInfo.set(shown);
    if (!shown) {
        // `hide()` on the visible popup runs the callback before it returns, which sets the flag
        // to false again and clears `popup_`.
        if (popup_ != nullptr) popup_->hide();
        return;
    }
    if (popup_ == nullptr) {
        popup_ = new InfoPopup(info_, [this] {
            state_.showsPersonalisationInfo.set(false);
            // This runs inside the popup's own `hideEvent`, so the popup may only be deleted
            // later, from the event loop. `popup_` is cleared at once, so that the next showing
            // builds a new popup instead of using the one that is going.
            QPointer<QFrame> gone = popup_;
            popup_ = nullptr;
            if (gone) gone->deleteLater();
        });
        popup_->setObjectName("personalisation-user-friendly-name-popover");
        popup_->setFrameShape(QFrame::StyledPanel);
        popup_->setFixedWidth(340);
        // A popup is a window of its own and does not by default take over font and palette from
        // its parent, so both are copied from the page each time one is built.
        popup_->setFont(font());
        popup_->setPalette(palette());
        auto* stack = new QVBoxLayout(popup_);
        stack->setContentsMargins(14, 12, 14, 12);
        stack->setSpacing(8);
        auto* heading = new StyledLabel(tr(infoTitle), KORVELTextStyle::headline, std::nullopt, StyledLabel::Tone::primary, popup_);
        heading->setWordWrap(true);
        stack->addWidget(heading);
        const QString texts[] = {
            tr("KORVEL and NYLA use this name naturally in greetings and, where appropriate, in Sessions and Companion conversations. "
               "Leave it blank for the standard greeting. Changes apply to new requests."),
            tr("Saved locally and included in System Settings backups. The name is included in new requests to your selected Local or "
               "Client model. Factory Reset clears it. Existing conversations are not rewritten.")};
        for (int index = 0; index < 2; ++index) {
            auto* label = new StyledLabel(texts[index], KORVELTextStyle::body, std::nullopt,
                                          index == 0 ? StyledLabel::Tone::primary : StyledLabel::Tone::secondary, popup_);
            label->setWordWrap(true);
            stack->addWidget(label);
        }
        // Tall enough for the wrapped texts at the fixed width.
        popup_->setFixedHeight(std::max(stack->heightForWidth(340), stack->sizeHint().height()));
        // Windows are placed in screen coordinates: the popup starts 4 pixels to the right of the
        // button, with their top edges level.
        popup_->move(info_->mapToGlobal(QPoint(info_->width() + 4, 0)));
        popup_->show();
    }
}

}  // namespace korvel
