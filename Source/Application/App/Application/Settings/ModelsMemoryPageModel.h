#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Application/Workspace/KORVELLocalMemoryStatusSnapshot.h"
#include "Application/Workspace/WorkspaceStatus.h"
#include "Foundation/ChangeNotifier.h"
#include "Foundation/ObservationRegistrar.h"
#include "KORVELCore/Memory/LocalMemoryBudgetPolicy.h"
#include "KORVELPlatform/UserDefaults.h"

namespace korvel {

class SettingsViewState;
class WorkspaceModel;

// The Memory tab of the Models page, without a window: the Local memory budget field and stepper,
// Automatic Model Caching and the Local memory status.
//
// The budget is stored in whole GiB under LocalMemoryBudgetPolicy::storageKey in the standard
// defaults (absent or not an integer reads 4); the field's text is the view state's draft. Each
// showing normalises the stored value against the machine (written even when unchanged), resets
// the draft from it and applies it once; from then until the page goes, every change of the
// stored value (from here or elsewhere) re-syncs the draft and applies it again. A draft that
// validates is stored at once; one that does not is never stored.
//
// Main thread only; the workspace, the defaults and the view state must outlive it.
class ModelsMemoryPageModel final {
public:
    static constexpr std::int64_t minimumBudgetGiB = LocalMemoryBudgetPolicy::minimumGiB;

    // The workspace calls the page makes; an empty member calls the workspace's own.
    struct Calls {
        std::function<void(std::int64_t)> configureMemoryBudget;
        std::function<void(bool)> setAutomaticModelCaching;
    };

    // One labelled row: the label on the leading side, the value on the trailing side.
    struct Row {
        std::string label;
        std::string value;
        friend bool operator==(const Row&, const Row&) = default;
    };
    // The status under the switch, from one snapshot: the fifteen labelled rows in order, then
    // the workers (absent before the first sample; the notice for an empty list).
    struct Status {
        std::vector<Row> rows;
        bool hasSnapshot = false;
        std::vector<Row> workers;
        std::optional<std::string> noWorkerNotice;
    };
    struct RuntimeRow {
        std::string text;
        std::string symbol;
        std::string accessibilityValue;
        friend bool operator==(const RuntimeRow&, const RuntimeRow&) = default;
    };
    static constexpr const char* noWorkerText = "No Local worker process is currently running.";
    static constexpr const char* awaitingRuntime = "Awaiting runtime";

    ModelsMemoryPageModel(WorkspaceModel& workspace, std::shared_ptr<UserDefaults> defaults, SettingsViewState& state, Calls calls = {});
    ~ModelsMemoryPageModel();
    ModelsMemoryPageModel(const ModelsMemoryPageModel&) = delete;
    ModelsMemoryPageModel& operator=(const ModelsMemoryPageModel&) = delete;

    // The machine's physical memory as the workspace reports it, read at every use.
    std::uint64_t machineMemoryBytes() const;
    // LocalMemoryBudgetPolicy::maximumGiBForMachine of it.
    std::int64_t machineCeilingGiB() const;
    std::int64_t storedBudgetGiB() const;
    // The stored budget capped by the machine ceiling, with no lower clamp.
    std::int64_t effectiveBudgetGiB() const;
    const std::string& draft() const;
    LocalMemoryBudgetPolicy::DraftValidation draftValidation() const;
    // "Allowed range: 4–N GiB. …", shown while the draft has no warning.
    std::string allowedRangeText() const;

    // Appearance: normalise and store, reset the draft, apply once, then hear stored changes.
    void pageAppeared();
    // Stops hearing stored changes.
    void pageDisappeared();
    bool isShown() const { return storedChanges_.has_value(); }

    // The field's text changed (each edit) or Return was pressed: the draft is committed.
    void setDraft(std::string draft);
    void commitDraft();
    // From the stored budget: +1 with no upper clamp; −1 floored at 4. Then committed.
    void increment();
    void decrement();

    bool automaticModelCaching() const;
    // Asks the workspace; the switch then shows whatever the library holds.
    void setAutomaticModelCaching(bool enabled);

    // The status rows from the workspace's present snapshot; byte figures in `locale`
    // ("en_US", "de_DE").
    Status status(std::string_view locale) const;
    // "Session worker · A, B · PID 4242"; models unknown to the catalogue are skipped.
    std::string localWorkerLabel(const KORVELLocalWorkerMemoryObservation& worker) const;
    static RuntimeRow runtimeRow(RuntimeStatus status);
    RuntimeRow runtimeRow() const;

    // Called after the draft, the stored value, the memory status, the runtime status or the
    // library changed, for the page to redraw in place.
    std::function<void()> changed;

private:
    void storedBudgetChanged();
    void configure(std::int64_t gigabytes);
    void tell() const;

    WorkspaceModel& workspace_;
    std::shared_ptr<UserDefaults> defaults_;
    SettingsViewState& state_;
    Calls calls_;
    std::optional<UserDefaults::Observation> storedChanges_;
    ObservationRegistrar::Subscription workspaceChanges_;
    ObservationRegistrar::Subscription libraryChanges_;
    ChangeNotifier::Subscription libraryNotices_;
    ObservationRegistrar::Subscription stateChanges_;
};

}  // namespace korvel
