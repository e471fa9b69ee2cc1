#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/ChangeNotifier.h"
#include "Foundation/ObservationRegistrar.h"
#include "KORVELCore/Catalogue/CuratedModel.h"
#include "LocalModels/ModelManagementProtection.h"

namespace korvel {

class KORVELSetupAssistantCoordinator;
class LocalModelLibrary;
class SettingsViewState;
class WorkspaceModel;

// The Models tab of the Models page, without a window: the Session Default and Fallback pop-ups,
// one summary per installed model (badges, figures, actions) and the removal confirmation.
//
// Holds no model state: everything is derived from the workspace's Local model library on every
// call. The only state is the view state's `pendingModelRemoval`. Each pop-up keeps the enabled
// installed models of the moment it was built; a choice is looked up there, so a model gone in
// between is not taken. Byte figures take a locale name ("en_US", "de_DE").
//
// Main thread only; the workspace, the view state and the coordinator must outlive it.
class InstalledModelsPresentation final {
public:
    // The workspace calls the tab makes; an empty member calls the workspace's own.
    struct Calls {
        std::function<void(bool enabled, const CuratedModel&)> setModelEnabled;
        std::function<void(const CuratedModel&)> removeModel;
    };

    struct Option {
        std::string id;
        std::string title;
        friend bool operator==(const Option&, const Option&) = default;
    };
    // One pop-up as built now: its options, the id shown as chosen (empty for the first option),
    // the placeholder and the selection handler, which answers whether the choice was taken.
    struct PopUp {
        std::vector<Option> options;
        std::string selectedID;
        std::string placeholder;
        std::string accessibilityLabel;
        std::string accessibilityIdentifier;
        std::function<bool(const std::string& id)> onSelect;
    };

    struct Row {
        std::string label;
        std::string value;
        friend bool operator==(const Row&, const Row&) = default;
    };
    struct Badge {
        enum class Tone { green, blue };
        std::string text;
        std::string symbol;
        Tone tone = Tone::green;
        std::string identifier;
        friend bool operator==(const Badge&, const Badge&) = default;
    };
    struct Action {
        std::string label;
        bool isEnabled = false;
        std::string help;
        std::string identifier;
        friend bool operator==(const Action&, const Action&) = default;
    };
    // One installed model's summary block, top to bottom.
    struct Summary {
        CuratedModel model;
        std::string identifier;  // "installed-model-summary-<id>"
        bool isDisabled = false;
        std::optional<ModelManagementProtection> protection;
        // The green "Default" badge, or else the "Set as Default" button.
        std::optional<Badge> defaultBadge;
        std::optional<Action> setAsDefault;
        std::optional<Badge> fallbackBadge;
        // "Profile" … "Installed model files", then the envelope and baseline rows when known.
        std::vector<Row> rows;
        Action availability;  // "Enable" or "Disable"
        Action remove;        // "Remove…"
        std::optional<std::string> protectionNote;
    };

    static constexpr std::string_view fallbackRefusedMessage =
        "This model is no longer available as a fallback. Check that it is installed, enabled and its current model terms have been accepted.";
    static constexpr std::string_view removalTitle = "Remove this installed model?";
    static constexpr std::string_view baselineNote =
        "The baseline is derived from the admission envelope plus the resolved transient allowance. Exact request KV-cache and context "
        "reservations can require more capacity.";
    static constexpr std::string_view defaultNote =
        "New Sessions use this exact installed model revision. Existing Session choices remain unchanged, and model weights still load only "
        "when a request is sent.";
    static constexpr std::string_view fallbackNote =
        "Automatic uses the installed, validated model with the lowest required-memory profile. KORVEL makes at most one fallback attempt "
        "before any output is produced and does not change the Session's selected model.";
    static constexpr int popUpMaximumWidth = 520;

    // `setupAssistant` may be none (no verification state to show); `openLocalModelVerification`
    // none leaves out the verification card.
    InstalledModelsPresentation(WorkspaceModel& workspace, SettingsViewState& state, KORVELSetupAssistantCoordinator* setupAssistant,
                                std::function<void()> openLocalModelVerification, Calls calls = {});
    ~InstalledModelsPresentation();
    InstalledModelsPresentation(const InstalledModelsPresentation&) = delete;
    InstalledModelsPresentation& operator=(const InstalledModelsPresentation&) = delete;

    LocalModelLibrary& library() const;

    // ---- The verification card ----
    bool showsVerificationCard() const { return static_cast<bool>(openVerification_); }
    // The set-up's model verification was deferred.
    bool isVerificationPending() const;
    void openLocalModelVerification() const;

    bool isEmpty() const;

    // ---- The pop-ups ----
    // "Automatic — <name>" of the smallest enabled installed model, or "Automatic — unavailable".
    std::string automaticFallbackTitle() const;
    PopUp defaultPopUp();
    PopUp fallbackPopUp();

    // ---- The summaries ----
    std::vector<Summary> summaries(std::string_view locale) const;
    Summary summary(const CuratedModel& model, std::string_view locale) const;
    // "Lightweight fallback", "General purpose", …
    static std::string profileName(CuratedModel::Role role);
    // The manifest's sizes with negative ones as 0, held at 2^63 − 1.
    static std::int64_t installedFileBytes(const CuratedModel& model);

    // ---- The actions ----
    void setAsDefault(const CuratedModel& model);
    // Enables a disabled model, disables an enabled one.
    void toggleAvailability(const CuratedModel& model);
    // Opens the confirmation: the model becomes `pendingModelRemoval`.
    void requestRemoval(const CuratedModel& model);
    const std::optional<CuratedModel>& pendingRemoval() const;
    // "Remove <name>", "Cancel" (the confirmation's default and Escape button).
    std::vector<std::string> removalButtons() const;
    static constexpr std::size_t removalCancelButton = 1;
    std::string removalMessage(const CuratedModel& model, std::string_view locale) const;
    // The destructive answer: removes the pending model through the workspace, then clears it.
    void confirmRemoval();
    // "Cancel" or any other dismissal.
    void dismissRemoval();

    // Told after anything a redraw reads changed: the library, the workspace's maintenance gate,
    // the set-up state or the pending removal.
    std::function<void()> changed;

private:
    bool chooseDefault(const std::vector<CuratedModel>& listed, const std::string& id);
    bool chooseFallback(const std::vector<CuratedModel>& listed, const std::string& id);
    bool actionsAllowed() const;
    void tell() const;

    WorkspaceModel& workspace_;
    SettingsViewState& state_;
    KORVELSetupAssistantCoordinator* setupAssistant_;
    std::function<void()> openVerification_;
    Calls calls_;
    ObservationRegistrar::Subscription workspaceChanges_;
    ObservationRegistrar::Subscription libraryChanges_;
    ChangeNotifier::Subscription libraryNotices_;
    ObservationRegistrar::Subscription setupChanges_;
    ObservationRegistrar::Subscription stateChanges_;
};

}  // namespace korvel
