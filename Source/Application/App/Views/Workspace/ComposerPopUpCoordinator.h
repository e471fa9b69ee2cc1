#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QComboBox;

namespace korvel {

// One item of a composer pop-up: `id` is given back on selection, `title` is shown.
struct ComposerPopUpOption {
    std::string id;
    std::string title;

    friend bool operator==(const ComposerPopUpOption&, const ComposerPopUpOption&) = default;
};

// Answers whether the owner takes the choice of the option with this id.
using ComposerPopUpSelectionHandler = std::function<bool(const std::string& id)>;

// Keeps a pop-up combo box showing its owner's selection. A choice is only offered to the owner's
// handler; a refused one snaps back. While the list is open every update from the owner is held
// (the latest wins) and applied once the list has closed, so the items never change under the
// pointer. The end of an opening is deferred by one event-loop turn: the selection arrives after
// the list has closed and must still go to the handler that was current when it opened.
//
// Items carry their option's id as Qt::UserRole data; the placeholder is the combo's placeholder
// text, shown while no item is current, or its only, disabled item when there are no options.
// Main thread only. The combo is held weakly.
class ComposerPopUpCoordinator final : public QObject {
    Q_OBJECT

public:
    struct Update {
        std::vector<ComposerPopUpOption> options;
        std::optional<std::string> selectedID;
        std::string placeholder;
    };

    explicit ComposerPopUpCoordinator(ComposerPopUpSelectionHandler onSelect, QObject* parent = nullptr);

    // Takes `button` as the combo it drives and listens to its `activated`.
    void attach(QComboBox& button);
    // The take-down: stops listening, closes an open list, ends tracking and lets go of the combo.
    // No deferred step acts on it afterwards.
    void detach();

    void setOnSelect(ComposerPopUpSelectionHandler onSelect) { onSelect_ = std::move(onSelect); }

    // Applies the owner's values, or holds them while the list is open.
    void synchronize(QComboBox& button, const std::vector<ComposerPopUpOption>& options,
                     const std::optional<std::string>& selectedID, const std::string& placeholder);
    // The user chose the combo's current item.
    void selectionChanged(QComboBox& button);
    // Puts the combo back to the last selection applied or accepted, or to the placeholder.
    void restoreControlledSelection(QComboBox& button);
    void menuWillOpen();
    void menuDidClose();
    void endTracking();

    bool isTracking() const { return isTracking_; }
    std::int64_t trackingRevision() const { return trackingRevision_; }
    const std::optional<Update>& pendingUpdate() const { return pendingUpdate_; }
    const std::optional<std::string>& selectedID() const { return selectedID_; }
    const std::vector<ComposerPopUpOption>& options() const { return options_; }
    // How often the items were rebuilt, for checking that equal options are left alone.
    std::uint64_t rebuildCount() const { return rebuildCount_; }

    static constexpr int idRole = Qt::UserRole;

private:
    void rebuildItems(QComboBox& button);
    void showControlledSelection(QComboBox& button, bool onlyWhenDifferent);

    QPointer<QComboBox> button_;
    QMetaObject::Connection activation_;
    std::vector<ComposerPopUpOption> options_;
    std::string placeholder_;
    std::optional<std::string> selectedID_;
    ComposerPopUpSelectionHandler onSelect_;
    bool isTracking_ = false;
    std::int64_t trackingRevision_ = 0;
    ComposerPopUpSelectionHandler trackingSelection_;
    std::optional<Update> pendingUpdate_;
    std::uint64_t rebuildCount_ = 0;
};

}  // namespace korvel
