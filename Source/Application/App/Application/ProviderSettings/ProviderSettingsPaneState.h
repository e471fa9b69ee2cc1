#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Application/ProviderSettings/ProviderAPIKeyDisclosure.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Sessions/KORVELProviderTarget.h"
#include "Providers/ProviderConnection.h"

namespace korvel {

class ProviderConnectionStore;

// What the Client settings pane shows and does, without widgets: the connection open in the
// editor, the last failed list action, the revealed saved key, and the texts of the rows, the
// message line and the default-target picker. Every change goes through the store; the view
// calls `storeChanged` whenever the store's observable properties changed and redraws from here.
// Main thread only; the store must outlive it.
class ProviderSettingsPaneState final {
public:
    // One option of the default-target picker.
    struct TargetEntry {
        std::string selectionKey;  // upper-case connection id, "|", model id
        KORVELProviderTarget target;
        std::string label;  // name, " · ", model id
    };

    // The key line of one connection row.
    struct KeyLine {
        bool hasSavedKey = false;           // false: the line is only "No key saved"
        std::optional<std::string> shownKey;  // the key, while it is revealed for this row
        std::string toggleLabel;            // "Show API key" or "Hide API key"
        std::string toggleSymbol;           // "eye" or "eye.slash"
        std::string toggleAccessibleName;   // the label, " for ", the name
        std::string toggleIdentifier;       // "client-api-key-toggle-" + upper-case id
        bool readFailed = false;            // "Could not read the saved API key from the keyring."
    };

    static constexpr const char* localSelectionKey = "local";
    static constexpr const char* paragraph =
        "Connect to OpenAI-compatible chat services. Credentials stay in this computer's keyring; your selected context and "
        "enabled image attachments are sent directly to the chosen endpoint.";
    static constexpr const char* footnote =
        "Existing Sessions keep their saved choice. Disabling or deleting a connection never deletes conversation history. "
        "Backups and exports do not contain provider keys unless you include them in a password-encrypted Client Connections "
        "backup; otherwise credentials must be entered on another computer.";
    static constexpr const char* readFailureText = "Could not read the saved API key from the keyring.";

    explicit ProviderSettingsPaneState(ProviderConnectionStore& store);

    ProviderConnectionStore& store() const { return store_; }

    // The first present of the store's load error, the pane's error and the store's notice.
    std::optional<std::string> messageLine() const;
    // "Add Connection" is offered while the store loaded.
    bool canAddConnection() const;

    const std::optional<ProviderConnection>& editing() const { return editing_; }
    const std::optional<std::string>& error() const { return error_; }
    const ProviderAPIKeyDisclosure& keyDisclosure() const { return keyDisclosure_; }
    bool appearsActive() const { return appearsActive_; }

    // Opens the editor on a new connection, or on `connection` as listed; `closeEditor` ends it.
    // A change of the edited connection's id drops the revealed key.
    void addConnection();
    void edit(const ProviderConnection& connection);
    void closeEditor();

    // Saves a copy with `enabled` cleared, keeping the saved key. A failure becomes `error`.
    void disable(const ProviderConnection& connection);
    // Deletes at once. A failure becomes `error`.
    void deleteConnection(const UUID& id);

    KeyLine apiKeyRow(const ProviderConnection& connection) const;
    void toggleKey(const ProviderConnection& connection);
    // "2 models enabled · Available in Sessions" or "… · Disabled": every enabled entry counts,
    // listed by the provider or not.
    static std::string modelLine(const ProviderConnection& connection);
    // "Model generation not tested for these settings", or "<model>: text[ and streaming]
    // tested <date>" with the date from `formatDate`.
    static std::string testLine(const ProviderConnection& connection, const std::function<std::string(Date)>& formatDate);

    // Every enabled model of every enabled connection, in store order.
    std::vector<TargetEntry> targets() const;
    // "local" for no default, otherwise the default's selection key (which may match no option).
    std::string displayedTargetKey() const;
    // Sets the default to the option with this key ("local": none); an unknown key does nothing.
    // A failure becomes `error`.
    void chooseTarget(const std::string& selectionKey);

    // The window's active state: turning inactive drops the revealed key.
    void setAppearsActive(bool active);
    // The pane went away: drops the revealed key.
    void disappeared();
    // After the store's properties changed: any change of the connections drops the revealed key.
    void storeChanged();

private:
    void setEditing(std::optional<ProviderConnection> editing);
    template <class Action>
    void reporting(Action&& action);

    ProviderConnectionStore& store_;
    bool appearsActive_ = true;
    std::optional<ProviderConnection> editing_;
    std::optional<std::string> error_;
    ProviderAPIKeyDisclosure keyDisclosure_;
    std::vector<ProviderConnection> seenConnections_;
};

}  // namespace korvel
