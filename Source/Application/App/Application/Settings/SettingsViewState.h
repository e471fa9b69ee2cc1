#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Application/Settings/SettingsCategory.h"
#include "Application/Settings/SettingsTabs.h"
#include "Application/Settings/VoiceProfileEditor.h"
#include "Application/SystemMemorySnapshot.h"
#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"
#include "Foundation/WorkspaceTask.h"
#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

class VoiceProfileEditorDraft;

// What one Settings window content remembers while it is open: the chosen category and tabs, the
// drafts and prompts of its pages, and the host memory figures the Models page shows. A new
// content starts from these initial values; the Maintenance page keeps its own in its page model.
//
// While the content is on screen it refreshes the memory figures: a sample at once, then the
// workspace's Local memory status is refreshed and awaited, then a pause of `refreshInterval` on
// the executor's clock, and again, so refreshes never overlap. Bound to the main executor.
class SettingsViewState final {
public:
    static constexpr std::chrono::milliseconds refreshInterval{2000};

    struct Sources {
        // The workspace's `refreshLocalMemoryStatus`; none only samples the host.
        std::function<Task<void>()> refreshLocalMemoryStatus;
        // Default SystemMemorySnapshot::current.
        std::function<SystemMemorySnapshot()> sampleMemory;
    };

    SettingsViewState(Executor& mainExecutor, Sources sources);
    ~SettingsViewState();
    SettingsViewState(const SettingsViewState&) = delete;
    SettingsViewState& operator=(const SettingsViewState&) = delete;

    ObservationRegistrar registrar;
    Observed<SettingsCategory> selectedCategory{registrar, "selectedCategory", SettingsCategory::general};
    Observed<ModelsTab> selectedModelsTab{registrar, "selectedModelsTab", ModelsTab::memory};
    Observed<InfoTab> selectedInfoTab{registrar, "selectedInfoTab", InfoTab::overview};
    Observed<SystemMemorySnapshot> systemMemorySnapshot;
    Observed<bool> showsPersonalisationInfo{registrar, "showsPersonalisationInfo", false};
    Observed<std::string> localMemoryBudgetDraft{registrar, "localMemoryBudgetDraft"};
    Observed<std::string> manualMaximumOutputTokensDraft{registrar, "manualMaximumOutputTokensDraft"};
    Observed<bool> manualMaximumOutputTokensFocused{registrar, "manualMaximumOutputTokensFocused", false};
    Observed<std::optional<VoiceProfileEditor>> voiceProfileEditor{registrar, "voiceProfileEditor"};
    Observed<std::string> voiceProfileNameDraft{registrar, "voiceProfileNameDraft"};
    Observed<std::optional<std::string>> voiceProfileNotice{registrar, "voiceProfileNotice"};
    // The draft the voice profile editor shows; the editor is open while it is set.
    Observed<std::shared_ptr<VoiceProfileEditorDraft>> editingVoiceProfile{registrar, "editingVoiceProfile"};
    // The character whose configuration sheet is open; none while it is closed.
    Observed<std::optional<KORVELCompanionCharacter>> configuringCompanion{registrar, "configuringCompanion"};
    Observed<std::optional<CuratedModel>, ObservedWrites::alwaysNotify> pendingModelRemoval{registrar, "pendingModelRemoval"};

    // Selects the category a caller's text names: "backup" is maintenance, a raw value its
    // category, anything else general.
    void open(std::string_view text);

    // The content came on screen: starts the refresh unless it runs. `stopRefreshing` ends it
    // (off screen, minimised, replaced); a refresh under way finishes but nothing follows it.
    void startRefreshing();
    void stopRefreshing();
    bool isRefreshing() const { return refresh_.has_value(); }

private:
    static Task<void> refreshLoop(SettingsViewState* state, std::shared_ptr<bool> alive);

    Sources sources_;
    std::optional<WorkspaceTask> refresh_;
    std::shared_ptr<bool> alive_;
};

}  // namespace korvel
