#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Companion/CompanionCharacter.h"
#include "Companion/CompanionModelChoice.h"
#include "Foundation/ChangeNotifier.h"
#include "Foundation/WorkspaceTask.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

class CompanionDesktopState;
class WorkspaceModel;

// What a companion's model picker shows and does: the models a character may use, the one in
// effect, why it cannot be used, why it cannot be changed now, and the pick. A picker for no
// character follows the preferences' current one. While the picker is on screen it keeps the
// stored choices in line with Private Mode: `show` runs a reconciliation on the main executor and
// runs it again (the earlier run cancelled) whenever `reconciliationKey` changes; `hide` ends it.
//
// Main thread only. Everything is read afresh on each call; `subscribe` tells a listener after the
// desktop state, the preferences, Private Mode, the library or the connection store changed (the
// workspace model's own properties are heard through its registrar). The model, the state and the
// preferences must outlive it.
class CompanionModelPickerModel final {
public:
    static constexpr std::string_view privateModePlaceholder = "No Local model available";
    static constexpr std::string_view placeholderText = "Choose a model";
    static constexpr std::string_view privateModeWithoutModelIssue =
        "Install or enable a Local model in Settings \u2192 Models \u2192 Models to use Private Mode.";

    // One entry of the pop-up: the choice's selection key and the option's title.
    struct Entry {
        std::string id;
        std::string title;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    CompanionModelPickerModel(WorkspaceModel& model, CompanionDesktopState& state, std::optional<CompanionCharacter> character);
    ~CompanionModelPickerModel();
    CompanionModelPickerModel(const CompanionModelPickerModel&) = delete;
    CompanionModelPickerModel& operator=(const CompanionModelPickerModel&) = delete;

    CompanionCharacter effectiveCharacter() const;
    // No character given, or the given one is the current character.
    bool isActiveCharacter() const;
    // The stored choice of the effective character as it resolves now.
    std::optional<CompanionModelChoice> shownChoice() const;
    // Without a conversation the workspace's Private Mode gate; with one, no factory reset and the
    // conversation's saved data open to changes.
    bool canReconcileSelection() const;

    std::vector<Entry> entries() const;
    std::optional<std::string> selectedID() const;
    std::string placeholder() const;
    // False only for the active character while its model may not be changed.
    bool isEnabled() const;
    std::string help() const;
    // "Unavailable · Local · <id>" or "Unavailable · Client · <model>" while no entry carries the
    // shown choice.
    std::optional<std::string> unavailableNote() const;
    std::optional<std::string> issue() const;
    // Why the active character's model cannot be changed now.
    std::optional<std::string> busyNote() const;
    // Picks the entry with this id among the current ones; an unknown id is refused. Whether the
    // pick was kept.
    bool select(const std::string& id);

    // canReconcileSelection, Private Mode, the preferred installed model's id and revision ("none"
    // when absent), joined by "-": "true-false-CM-abc-main".
    std::string reconciliationKey() const;
    // Starts the reconciliation when it is not running for the current key, cancelling an earlier
    // run; call when the picker appears and after every change while it is shown.
    void show();
    // Cancels the running reconciliation; the next `show` starts one again.
    void hide();
    // How many reconciliations ran to their end.
    std::uint64_t completedReconciliations() const { return completedReconciliations_; }

    [[nodiscard]] std::vector<ChangeNotifier::Subscription> subscribe(const std::function<void()>& listener);

private:
    Task<void> reconcile();

    WorkspaceModel& model_;
    CompanionDesktopState& state_;
    std::optional<CompanionCharacter> character_;
    std::optional<std::string> runningKey_;
    std::optional<WorkspaceTask> reconciliation_;
    std::uint64_t completedReconciliations_ = 0;
};

}  // namespace korvel
