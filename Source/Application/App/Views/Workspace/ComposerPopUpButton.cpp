#include "Views/Workspace/ComposerPopUpButton.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QSizePolicy>

#include <algorithm>

namespace korvel {

ComposerPopUpButton::ComposerPopUpButton(Configuration configuration, QWidget* parent)
    : QComboBox(parent), coordinator_(std::make_unique<ComposerPopUpCoordinator>(configuration.onSelect)) {
    setEditable(false);
    // Low horizontal resistance: the button wants the width of its longest title but gives it up
    // before neighbours that hold to theirs (minimumSizeHint).
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
    coordinator_->attach(*this);
    update(configuration);
}

ComposerPopUpButton::~ComposerPopUpButton() {
    if (watchedPopup_ != nullptr) watchedPopup_->removeEventFilter(this);
    watchedPopup_ = nullptr;
    isPopupOpen_ = false;
    coordinator_->detach();
}

void ComposerPopUpButton::update(const Configuration& configuration) {
    coordinator_->setOnSelect(configuration.onSelect);
    coordinator_->synchronize(*this, configuration.options, configuration.selectedID, configuration.placeholder);
    // Even when the update was held back for an open list.
    setEnabled(configuration.environmentIsEnabled && configuration.isEnabled && !configuration.options.empty());
    setAccessibleName(QString::fromStdString(configuration.accessibilityLabel));
    setObjectName(QString::fromStdString(configuration.accessibilityIdentifier));
}

QSize ComposerPopUpButton::minimumSizeHint() const {
    const QSize preferred = sizeHint();
    return {std::min(preferred.width(), shrunkWidth), preferred.height()};
}

void ComposerPopUpButton::showPopup() {
    if (!isPopupOpen_) {
        isPopupOpen_ = true;
        coordinator_->menuWillOpen();
    }
    QComboBox::showPopup();
    // The list also closes without hidePopup (a click elsewhere closes the popup window), so its
    // window is watched too.
    QObject* popup = view() != nullptr ? view()->window() : nullptr;
    if (popup != nullptr && popup != this && popup != watchedPopup_) {
        if (watchedPopup_ != nullptr) watchedPopup_->removeEventFilter(this);
        watchedPopup_ = popup;
        popup->installEventFilter(this);
    }
}

void ComposerPopUpButton::hidePopup() {
    QComboBox::hidePopup();
    popupClosed();
}

bool ComposerPopUpButton::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedPopup_ && event->type() == QEvent::Hide) popupClosed();
    return QComboBox::eventFilter(watched, event);
}

void ComposerPopUpButton::popupClosed() {
    if (!isPopupOpen_) return;
    isPopupOpen_ = false;
    coordinator_->menuDidClose();
}

}  // namespace korvel
