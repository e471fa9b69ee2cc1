#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Companion/CompanionShortcut.h"
#include "Companion/CompanionShortcutTarget.h"
#include "Foundation/ChangeNotifier.h"
#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"
#include "Foundation/OwningThreadExecutor.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "KORVELPlatform/UserDefaults.h"

namespace korvel {

// The companion shortcuts kept in the user defaults: the general one and one direct shortcut per
// character. Each target has a pair of keys: no configured key means the target's default
// (Ctrl+Alt+C for the general shortcut; Ctrl+Alt+0, +1 and +2 for `korvel`, `oska` and `tarin`),
// the configured key with a usable value means that shortcut, and the configured key without
// one means none (for a character: its direct shortcut is off). The keys are read once, when the
// store is made; afterwards its fields are the truth and every change is written at once.
//
// Observable on its own registrar: the properties "shortcut", "korvelDirectShortcut",
// "tarinDirectShortcut" and "mireoDirectShortcut" (`oska`'s) are heard when a write changes any
// of the three fields; every such change is also told through `changes()`. Confined to the thread
// that made it (the main thread).
class CompanionShortcutStore final {
public:
    static constexpr std::string_view configuredKey = "korvel.tessary.companion.shortcut.configured";
    static constexpr std::string_view valueKey = "korvel.tessary.companion.shortcut.value";
    static constexpr std::string_view optionShiftCDefaultMigratedKey = "korvel.tessary.companion.shortcut.optionShiftCDefaultMigrated";
    static constexpr std::string_view controlOptionCDefaultMigratedKey = "korvel.tessary.companion.shortcut.controlOptionCDefaultMigrated";
    // A stored value longer than this reads as none without being parsed.
    static constexpr std::size_t maximumValueBytes = 4096;

    // The target's configured key and value key.
    struct Keys {
        std::string configured;
        std::string value;
    };
    static Keys keys(const CompanionShortcutTarget& target);
    static const CompanionShortcut& defaultShortcut(const CompanionShortcutTarget& target);

    // Reads the keys, then runs the two one-time moves of old general defaults to Ctrl+Alt+C:
    // a stored Alt+Return (label "Return") and a stored Alt+Shift+C (label "C") are replaced, each
    // move once, marked by its flag. Over empty defaults it writes nothing but the two flags.
    explicit CompanionShortcutStore(std::shared_ptr<UserDefaults> defaults);
    ~CompanionShortcutStore();
    CompanionShortcutStore(const CompanionShortcutStore&) = delete;
    CompanionShortcutStore& operator=(const CompanionShortcutStore&) = delete;

    // The application's store over the standard user defaults, made on first use.
    static std::shared_ptr<CompanionShortcutStore> shared();

    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }

    const std::optional<CompanionShortcut>& shortcut() const { return shortcut_(); }
    const std::optional<CompanionShortcut>& korvelDirectShortcut() const { return korvelDirectShortcut_(); }
    const std::optional<CompanionShortcut>& tarinDirectShortcut() const { return tarinDirectShortcut_(); }
    // `oska`'s direct shortcut.
    const std::optional<CompanionShortcut>& mireoDirectShortcut() const { return mireoDirectShortcut_(); }

    std::optional<CompanionShortcut> shortcut(const CompanionShortcutTarget& target) const;

    // Stores the general shortcut, or the target's. An invalid shortcut is stored as none. The
    // configured key is written in every case; the value key holds the JSON form, or is removed
    // for none. A write the defaults refuse is logged; the value in memory stands.
    void set(std::optional<CompanionShortcut> shortcut);
    void set(std::optional<CompanionShortcut> shortcut, const CompanionShortcutTarget& target);

    ObservationRegistrar& registrar() { return registrar_; }
    ChangeNotifier& changes() { return changes_; }

private:
    using Field = Observed<std::optional<CompanionShortcut>>;
    Field& field(const CompanionShortcutTarget& target);
    const Field& field(const CompanionShortcutTarget& target) const;
    // The target's stored value by the three-way rule above.
    std::optional<CompanionShortcut> read(const CompanionShortcutTarget& target) const;
    // Writes `true` under a flag key.
    void writeFlag(std::string_view key);

    std::shared_ptr<UserDefaults> defaults_;
    OwningThreadExecutor thread_;  // the registrar's: the owning thread; it runs no jobs
    ObservationRegistrar registrar_{thread_};
    Field shortcut_;
    Field korvelDirectShortcut_;
    Field tarinDirectShortcut_;
    Field mireoDirectShortcut_;
    ChangeNotifier changes_;
    ObservationRegistrar::Subscription forwarding_;
};

}  // namespace korvel
