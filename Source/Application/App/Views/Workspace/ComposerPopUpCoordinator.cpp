/*
 * Updates from the owner enter through synchronize(), which stores them while a list is open and
 * otherwise rebuilds the items if they differ, then selects by id. Choices of the user enter
 * through the combo's activated signal and end in selectionChanged(), which asks a handler and
 * records or reverts. trackingRevision_ goes up at each opening and each end, so a queued closing
 * step can tell that it is out of date.
 */
#include "Views/Workspace/ComposerPopUpCoordinator.h"

#include <QComboBox>
#include <QStandardItemModel>

#include <utility>

namespace korvel {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Gives -1 for an id that no item carries, which showControlledSelection() relies on; of two items
// with the same id, the first is found.
int indexOfID(const QComboBox& button, const std::string& id) {
    return button.findData(qt(id), ComposerPopUpCoordinator::idRole, Qt::MatchExactly);
}

}  // namespace

ComposerPopUpCoordinator::ComposerPopUpCoordinator(ComposerPopUpSelectionHandler onSelect, QObject* parent)
    : QObject(parent), onSelect_(std::move(onSelect)) {}

void ComposerPopUpCoordinator::attach(QComboBox& button) {
    if (button_ != nullptr) QObject::disconnect(activation_);
    button_ = &button;
    activation_ = connect(&button, &QComboBox::activated, this, [this] {
        if (button_ != nullptr) selectionChanged(*button_);
    });
}

void ComposerPopUpCoordinator::detach() {
    QPointer<QComboBox> button = button_;
    // Let go first: the list closing below must not reach this coordinator any more.
    button_ = nullptr;
    QObject::disconnect(activation_);
    // Naming the class skips an override of hidePopup(), so a combo that reports its closing from
    // there is not entered during the take-down.
    if (button != nullptr) button->QComboBox::hidePopup();
    endTracking();
}

void ComposerPopUpCoordinator::synchronize(QComboBox& button, const std::vector<ComposerPopUpOption>& options,
                                           const std::optional<std::string>& selectedID, const std::string& placeholder) {
    if (isTracking_) {
        // options_ and selectedID_ stay untouched, as they still describe the items in the open
        // list and a refused choice must go back to them.
        pendingUpdate_ = Update{options, selectedID, placeholder};
        return;
    }
    selectedID_ = selectedID;
    // The first update always builds, so even empty options get their placeholder item.
    if (rebuildCount_ == 0 || options != options_ || placeholder != placeholder_) {
        options_ = options;
        placeholder_ = placeholder;
        rebuildItems(button);
    }
    showControlledSelection(button, true);
}

// Leaves the selection to the caller, since clear() drops it.
void ComposerPopUpCoordinator::rebuildItems(QComboBox& button) {
    ++rebuildCount_;
    button.clear();
    button.setPlaceholderText(qt(placeholder_));
    for (const ComposerPopUpOption& option : options_) button.addItem(qt(option.title), qt(option.id));
    if (options_.empty()) {
        button.addItem(qt(placeholder_));
        if (auto* model = qobject_cast<QStandardItemModel*>(button.model())) model->item(0)->setEnabled(false);
    }
}

// With options a, b and c, a selected "b" gives index 1, and an unknown id or none gives -1.
// Without options, index 0 is the disabled placeholder item.
void ComposerPopUpCoordinator::showControlledSelection(QComboBox& button, bool onlyWhenDifferent) {
    const int index = selectedID_ ? indexOfID(button, *selectedID_) : -1;
    if (index >= 0) {
        if (!onlyWhenDifferent || button.currentIndex() != index) button.setCurrentIndex(index);
    } else if (!options_.empty()) {
        // No current item: the combo shows its placeholder text.
        button.setCurrentIndex(-1);
    } else {
        button.setCurrentIndex(0);
    }
}

void ComposerPopUpCoordinator::selectionChanged(QComboBox& button) {
    const QVariant data = button.itemData(button.currentIndex(), idRole);
    // The placeholder item carries no id, so choosing it is never offered to the owner.
    if (!data.isValid() || data.typeId() != QMetaType::QString) return;
    const std::string id = data.toString().toStdString();
    // A held update is older than this choice and would undo it after closing. It is dropped
    // before the handler runs, so an update that the handler itself causes is held anew and
    // survives.
    pendingUpdate_.reset();
    const ComposerPopUpSelectionHandler& handler = trackingSelection_ ? trackingSelection_ : onSelect_;
    // A missing handler counts as a refusal.
    if (handler && handler(id)) {
        selectedID_ = id;
    } else {
        restoreControlledSelection(button);
    }
}

void ComposerPopUpCoordinator::restoreControlledSelection(QComboBox& button) { showControlledSelection(button, false); }

void ComposerPopUpCoordinator::menuWillOpen() {
    // If the list reopens before the queued step of the last closing ran, that step finds another
    // revision and returns; its held update then waits for this opening to end.
    ++trackingRevision_;
    isTracking_ = true;
    trackingSelection_ = onSelect_;
}

void ComposerPopUpCoordinator::menuDidClose() {
    const std::int64_t revision = trackingRevision_;
    // Queued on this object, so the step is dropped with it; the revision makes a step of an
    // earlier opening do nothing.
    QMetaObject::invokeMethod(
        this,
        [this, revision] {
            if (trackingRevision_ != revision) return;
            // Taken out first because endTracking() clears it; tracking must end before
            // synchronize(), which would otherwise hold the update again.
            std::optional<Update> pending = std::move(pendingUpdate_);
            endTracking();
            if (button_ != nullptr && pending) synchronize(*button_, pending->options, pending->selectedID, pending->placeholder);
        },
        Qt::QueuedConnection);
}

void ComposerPopUpCoordinator::endTracking() {
    ++trackingRevision_;
    isTracking_ = false;
    trackingSelection_ = nullptr;
    pendingUpdate_.reset();
}

}  // namespace korvel
