/*
 * Shows one stored on/off preference as a button and flips it through the workspace model. The
 * preference object is the only source of the state: a click, a change notice, a show and a
 * palette or parent change all end in showPreference(), which reads it again and sets the check
 * mark, texts and icon. The form is fixed at construction and decides between the circle with a
 * hover label and the toolbar button with text.
 */
#include "Views/Providers/PrivateModeButton.h"

#include <QEvent>
#include <QSignalBlocker>
#include <QStyleOptionToolButton>

#include "Application/Workspace/WorkspaceModel.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Companion/CompanionVoiceChatControls.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {
namespace {

constexpr int companionDiameter = 44;
constexpr int companionIconPixels = 22;  // about 19 points of semibold symbol

}  // namespace

PrivateModeButton::PrivateModeButton(WorkspaceModel& model, bool companion, int topClearance, CompanionHoverLabelEdge hoverEdge,
                                     QWidget* parent)
    : QToolButton(parent), model_(model), companion_(companion) {
    setObjectName(companion_ ? QStringLiteral("companion-private-mode") : QStringLiteral("session-private-mode"));
    setText(QStringLiteral("Private Mode"));
    setAccessibleName(QStringLiteral("Private Mode"));
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    if (companion_) {
        setToolButtonStyle(Qt::ToolButtonIconOnly);
        setFixedSize(companionDiameter, companionDiameter);
        setIconSize(QSize(companionIconPixels, companionIconPixels));
        hoverLabel_ = new CompanionHoverLabel(*this, hoverEdge, topClearance, model_.mainExecutor());
    } else {
        setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        setAutoRaise(true);
    }
    showPreference();
    subscription_ = model_.privateModePreferences().changes().observe([this] { showPreference(); });
    // Qt has already flipped the check mark when clicked arrives, so the new value comes from the
    // preference and not from isChecked(). The second showPreference() puts the check mark back in
    // line with what is stored: if the preference is still off after the call, the button goes
    // back to unchecked.
    connect(this, &QToolButton::clicked, this, [this] {
        model_.setPrivateModeEnabled(!model_.privateModePreferences().isEnabled());
        showPreference();
    });
}

QString PrivateModeButton::stateText() const {
    return model_.privateModePreferences().isEnabled() ? QStringLiteral("Private Mode: On") : QStringLiteral("Private Mode: Off");
}

QColor PrivateModeButton::iconColor() const {
    if (KORVELThemedRoot::typographyFor(this).skin == KORVELInterfaceSkin::standard) return palette().color(QPalette::WindowText);
    return KORVELThemedRoot::themeFor(this).accent;
}

void PrivateModeButton::showPreference() {
    const bool enabled = model_.privateModePreferences().isEnabled();
    // Keeps setChecked() from emitting toggled, so a listener does not take a repaint of the
    // stored state for a user's action.
    const QSignalBlocker blocker(this);
    setChecked(enabled);
    setAccessibleDescription(enabled ? QStringLiteral("On") : QStringLiteral("Off"));
    setToolTip(stateText() + QStringLiteral(". When on, only built-in local models can receive requests."));
    SymbolIcon::assign(*this, enabled ? "checkmark.shield.fill" : "shield", iconColor());
    if (hoverLabel_ != nullptr) hoverLabel_->setText(stateText());
    update();
}

QSize PrivateModeButton::sizeHint() const {
    if (companion_) return {companionDiameter, companionDiameter};
    return QToolButton::sizeHint();
}

void PrivateModeButton::changeEvent(QEvent* event) {
    QToolButton::changeEvent(event);
    // The icon colour depends on the palette and on the themed root above the button, so the icon
    // has to be made again when either may have changed.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) showPreference();
}

void PrivateModeButton::showEvent(QShowEvent* event) {
    QToolButton::showEvent(event);
    showPreference();  // the skin is known once the button sits under its themed root
}

void PrivateModeButton::paintEvent(QPaintEvent* event) {
    if (!companion_) {
        QToolButton::paintEvent(event);
        return;
    }
    CompanionCircularButton::paintCircle(*this);
}

}  // namespace korvel
